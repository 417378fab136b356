#include <windows.h>
#include <process.h>

#include <algorithm>
#include <climits>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/thread.hpp"

namespace kestrum::platform {

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state.
    // The size is a reservation: committing it all up front would cost memory the thread never
    // touches.
    SetLastError(ERROR_SUCCESS);
    const std::uintptr_t thread = _beginthreadex(
        nullptr, static_cast<unsigned>(std::min<std::size_t>(stack_bytes, UINT_MAX)),
        [](void* arg) -> unsigned {
            (*static_cast<const std::function<void()>*>(arg))();
            return 0;
        },
        const_cast<std::function<void()>*>(&fn), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        const DWORD code = GetLastError();
        return fail(os_error(static_cast<int>(code != ERROR_SUCCESS ? code : ERROR_NOT_ENOUGH_MEMORY)));
    }
    const Descriptor handle(reinterpret_cast<HANDLE>(thread));
    if (WaitForSingleObject(handle.get(), INFINITE) != WAIT_OBJECT_0) return fail(os_error(static_cast<int>(GetLastError())));
    return {};
}

}  // namespace kestrum::platform
