#pragma once
// A few worker threads for the launcher's long work (the status request, the patch task), so that
// the UI thread never waits on the network or the disk.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum::lib {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    // Waits for the tasks already queued and running to end.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Any thread; tasks start in the order they were posted.
    void post(std::function<void()> task);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kestrum::lib
