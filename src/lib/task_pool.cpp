/*
 * A fixed set of threads takes closures from one queue, first in, first out. The mutex guards the
 * queue and the stop flag, and the condition variable wakes sleepers when either changes; tasks
 * run with the lock released.
 */
#include "lib/task_pool.hpp"

namespace kestrum::lib {

TaskPool::TaskPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Empty here means stopping, so tasks queued before the destructor still run first.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // A task that throws ends alone; the launcher and the other tasks go on.
        try {
            task();
        } catch (...) {
        }
    }
}

}  // namespace kestrum::lib
