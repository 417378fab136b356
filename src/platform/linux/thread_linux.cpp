/*
 * Runs a callable on a pthread of chosen stack size and joins it, so the caller blocks until the
 * callable returns.
 */
#include <pthread.h>

#include "platform/error.hpp"
#include "platform/thread.hpp"

namespace kestrum::platform {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) {
        // Only the address of fn is passed, which holds because the join below keeps the caller's
        // reference alive.
        rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                (*static_cast<const std::function<void()>*>(arg))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&fn));
    }
    pthread_attr_destroy(&attr);
    // Pthread calls return the error number and leave errno alone, hence rc.
    if (rc != 0) return fail(os_error(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace kestrum::platform
