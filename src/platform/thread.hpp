#pragma once
// Threads whose stack size the caller chooses.
#include <cstddef>
#include <functional>

#include "common/error.hpp"

namespace kestrum::platform {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it to end. Fails, without
// running `fn`, when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace kestrum::platform
