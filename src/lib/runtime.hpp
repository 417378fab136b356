#pragma once
// The launcher's one shared state, alive as long as the process.
#include <atomic>
#include <mutex>
#include <optional>

#include "status/status.hpp"

namespace kestrum::lib {

struct RuntimeState {
    // What get_status last sent to the page, for the news links. The lock is held only to
    // replace, clear or copy from it: never during I/O, never with another lock.
    std::mutex status_mutex;
    std::optional<status::ServerStatus> last_status;

    // True from the start_patch call that started a session until that session's last step.
    std::atomic<bool> patch_running{false};
    // True only after a session of this process succeeded, until the next one starts.
    std::atomic<bool> client_ready{false};
};

}  // namespace kestrum::lib
