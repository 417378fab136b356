#pragma once
// A Linux handle is a file descriptor.
namespace kestrum::platform {

struct DescriptorTraits {
    using Native = int;
    static constexpr int invalid() { return -1; }
    static constexpr bool is_valid(int fd) { return fd >= 0; }
    static int close(int fd) noexcept;
};

}  // namespace kestrum::platform
