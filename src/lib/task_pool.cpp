#include "lib/task_pool.hpp"

namespace kestrum::lib {

void TaskPool::post(std::function<void()> task) {
    pool_.post([task = std::move(task)] {
        // A task that throws ends alone; the launcher and the other tasks go on.
        try {
            task();
        } catch (...) {
        }
    });
}

}  // namespace kestrum::lib
