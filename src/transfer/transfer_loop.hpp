#pragma once
// The transfer loop: many requests at once from one thread, through libcurl's multi interface,
// with workers for what must not hold the transfers up.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "transfer/http.hpp"

namespace kestrum::transfer {

// Runs many requests at once from the thread that calls run(), through one event loop: its
// connections are kept for the requests that follow, and where the server offers HTTP/2 the
// requests share one connection as streams. Each request ends as `HttpClient::get`'s would.
// Everything here is called from the loop's thread, except post(), which any thread may call.
class TransferLoop {
public:
    using Done = std::function<void(TransferOutcome)>;

    // Fails with "cannot initialize the HTTP client", caused by the library's reason. `workers`
    // threads (at least one) take the work given to run_on_worker, and `waiting_workers` more the
    // work given to run_waiting (with none, the workers take that too).
    static Result<std::unique_ptr<TransferLoop>> create(std::shared_ptr<HttpClient> client, std::size_t workers,
                                                        std::size_t waiting_workers = 0);
    // Waits for the workers' work.
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Starts a GET as `HttpClient::get` sends it. The handler's callbacks run inside run(), then
    // `done` once with the outcome; either may start further requests.
    void start(const std::string& url, const std::vector<std::string>& headers, ResponseHandler handler, Done done);
    // Runs `work` on one of the loop's workers (blocking work, such as the disk's, that must not hold
    // up the transfers), then `then` inside run(). Work waits while every worker is busy.
    void run_on_worker(std::function<void()> work, std::function<void()> then);
    // The same for work that may wait long (a pause, a rebuild that reads a whole file), on threads
    // of its own, so that it never holds up the workers' short work.
    void run_waiting(std::function<void()> work, std::function<void()> then);
    // Runs `fn` inside run() soon; safe from any thread.
    void post(std::function<void()> fn);
    // Returns once no request, worker's work or posted function is left.
    void run();

private:
    struct Request;
    // Threads taking work in the order it was given.
    struct Pool {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> work;  // under mutex
        bool closing = false;                    // under mutex
        std::vector<std::thread> threads;
    };
    explicit TransferLoop(std::shared_ptr<HttpClient> client);
    void finish_request(void* easy, int code);
    bool run_posted();
    static void start_threads(Pool& pool, std::size_t n);
    void give(Pool& pool, std::function<void()> work, std::function<void()> then);

    std::shared_ptr<HttpClient> client_;
    void* multi_ = nullptr;
    std::size_t running_ = 0;  // requests added and not done
    std::size_t at_workers_ = 0;  // work given to the workers and not yet back
    std::vector<std::unique_ptr<Request>> spare_;  // finished requests, their handles kept
    std::atomic<std::thread::id> loop_thread_{};
    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
    std::atomic<bool> wake_pending_{false};  // a wake-up is on its way that the loop has not seen
    Pool workers_;
    Pool waiting_;
};

}  // namespace kestrum::transfer
