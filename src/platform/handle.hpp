#pragma once
// One owner for every native handle the platform layer keeps: it moves, never copies, and closes
// what it holds exactly once, on reset or destruction.
#include <utility>

#include "native_handle.hpp"  // DescriptorTraits, from the platform's own folder

namespace kestrum::platform {

// Traits give the handle type, its empty value, which values are handles, and the system's close,
// which returns 0 or the system's error code.
template <class Traits>
class UniqueHandle {
public:
    using Native = typename Traits::Native;

    UniqueHandle() = default;
    explicit UniqueHandle(Native handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Native get() const { return handle_; }
    bool valid() const { return Traits::is_valid(handle_); }
    // Gives the handle up without closing it.
    Native release() { return std::exchange(handle_, Traits::invalid()); }
    // Closes the handle now and reports how that went: 0, or the system's error code. Nothing to
    // close is 0.
    int close() { return valid() ? Traits::close(release()) : 0; }
    // Closes what it holds, ignoring the outcome, and takes another handle.
    void reset(Native handle = Traits::invalid()) {
        if (valid()) (void)Traits::close(handle_);
        handle_ = handle;
    }

private:
    Native handle_ = Traits::invalid();
};

// The handle of an open file, lock or process: a file descriptor on Linux, a HANDLE on Windows.
using Descriptor = UniqueHandle<DescriptorTraits>;

}  // namespace kestrum::platform
