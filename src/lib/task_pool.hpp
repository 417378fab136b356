#pragma once
// A few worker threads for the launcher's long work (the status request, the patch task), so that
// the UI thread never waits on the network or the disk.
#include <cstddef>
#include <functional>

#include "platform/worker_pool.hpp"

namespace kestrum::lib {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads) : pool_(threads) {}
    // Waits for the tasks already queued and running to end.
    ~TaskPool() = default;
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Any thread; tasks start in the order they were posted.
    void post(std::function<void()> task);

private:
    platform::WorkerPool pool_;
};

}  // namespace kestrum::lib
