#pragma once
// Threads that take work in the order it was given: the transfer loop's workers and the launcher's
// task pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/guarded.hpp"

namespace kestrum::platform {

class WorkerPool {
public:
    // `threads` may be 0: then nothing posted ever runs, which a caller that has another pool
    // for the work checks with size().
    explicit WorkerPool(std::size_t threads);
    // Runs what was posted already, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread. Work that throws ends the process, as it would on the thread that posted it.
    void post(std::function<void()> work) KS_EXCLUDES(mutex_);
    std::size_t size() const { return threads_.size(); }

private:
    void work() KS_EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_ KS_GUARDED_BY(mutex_);
    bool closing_ KS_GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace kestrum::platform
