#pragma once
// A Windows handle. Opening a file fails with INVALID_HANDLE_VALUE and opening a process with
// NULL, so neither counts as a handle.
#include <cstdint>

namespace kestrum::platform {

struct DescriptorTraits {
    using Native = void*;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native h) { return h != nullptr && h != reinterpret_cast<Native>(std::intptr_t{-1}); }
    static int close(Native h) noexcept;
};

}  // namespace kestrum::platform
