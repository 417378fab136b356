#pragma once
// The transfer loop: many requests at once from one thread, through libcurl's multi interface,
// with workers for what must not hold the transfers up.
//
// The threads of the download stage, and what each may do:
// - The loop's thread: one per loop, the thread that creates it and calls run(). It drives every
//   transfer of the session (the files, the chunk lists, the chunked update's Range runs): the
//   handlers' callbacks, each request's `done`, the `then` of work given away and what is posted
//   all run on it, one at a time, so that the scheduler and each file's steps need no lock. It
//   never waits: no file opened or written, no thread started or joined, no condition variable; a
//   transfer whose writer has no room is paused (has_room) and resumed. It may look at a name
//   (whether a partial download is there). The one exception is the tuning's: on at most two
//   cores a small file is written out and staged on it (DownloadTuning::disk_work_on_loop_max).
// - Workers: `workers` of them (up to the usable cores, see DownloadTuning), for short disk work
//   given with run_on_worker: opening a large body's partial file and starting its writer,
//   writing out a small body, closing a large one once its writer has drained, staging. They may
//   block on the disk, never on the network or on one another.
// - Waiting threads: `waiting_workers` (one per file alive, and one for the early flush of what
//   is staged), for run_waiting: what may wait long (a pause before another attempt, a look at an
//   earlier download or the old copy, the chunked update's reading of the old copy and its
//   in-order writing, a flush of the file system). They never start a request themselves but
//   through post().
// - A chunked update's fetchers: up to four per update (OrderedFetch), each waiting for the one
//   Range run it has posted to the loop.
// - A large body's writer: two threads (hashing, writing), started off the loop; they wait only
//   for their own blocks, and post the resumption of their paused transfer.
// - Any other thread (the task pool's: the signed documents, the status) uses the blocking client,
//   HttpClient::get, which shares only DNS answers and TLS sessions with the loops, or a loop of
//   its own (get_on_loop, the self-update's download), on which it is the loop's thread.
// Every method below runs on the loop's thread, except post(), which any thread may call; debug
// builds assert it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "platform/worker_pool.hpp"
#include "transfer/http.hpp"

namespace kestrum::transfer {

// Names a request of one loop, never reused.
using TransferId = std::uint64_t;

// Runs many requests at once through one event loop: its connections are kept for the requests
// that follow, and where the server offers HTTP/2 the requests share one connection as streams.
// Each request ends as `HttpClient::get`'s would.
class TransferLoop {
public:
    using Done = std::function<void(TransferOutcome)>;

    // Fails with "cannot initialize the HTTP client", caused by the library's reason. `workers`
    // threads (at least one) take the work given to run_on_worker, and `waiting_workers` more the
    // work given to run_waiting (with none, the workers take that too). The calling thread
    // becomes the loop's.
    static Result<std::unique_ptr<TransferLoop>> create(std::shared_ptr<HttpClient> client, std::size_t workers,
                                                        std::size_t waiting_workers = 0);
    // Waits for the workers' work.
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Starts a GET as `HttpClient::get` sends it. The handler's callbacks run inside run(), then
    // `done` once with the outcome; either may start further requests. A request that cannot be
    // started ends the same way, from run(), never inside start().
    TransferId start(const std::string& url, const std::vector<std::string>& headers, ResponseHandler handler,
                     Done done);
    // Goes on with a transfer that its handler's has_room paused; nothing for one that has ended.
    // The handler may be asked again at once, from inside this call.
    void resume(TransferId id);
    // Runs `work` on one of the loop's workers (blocking work, such as the disk's, that must not hold
    // up the transfers), then `then` inside run(). Work waits while every worker is busy.
    void run_on_worker(std::function<void()> work, std::function<void()> then);
    // The same for work that may wait long (a pause, a rebuild that reads a whole file), on threads
    // of its own, so that it never holds up the workers' short work.
    void run_waiting(std::function<void()> work, std::function<void()> then);
    // Runs `fn` inside run() soon; safe from any thread.
    void post(std::function<void()> fn) KS_EXCLUDES(posted_mutex_);
    // Returns once no request, worker's work or posted function is left.
    void run();

    // Whether the calling thread is the loop's.
    bool on_loop() const { return std::this_thread::get_id() == loop_thread_; }

private:
    struct Request;
    explicit TransferLoop(std::shared_ptr<HttpClient> client);
    void finish_request(void* easy, int code);
    bool run_posted() KS_EXCLUDES(posted_mutex_);
    bool nothing_posted() KS_EXCLUDES(posted_mutex_);
    void give(platform::WorkerPool& pool, std::function<void()> work, std::function<void()> then);
    void assert_on_loop() const;

    const std::thread::id loop_thread_ = std::this_thread::get_id();
    std::shared_ptr<HttpClient> client_;
    void* multi_ = nullptr;
    TransferId next_id_ = 1;
    std::unordered_map<TransferId, Request*> running_;  // requests added and not done
    std::size_t at_workers_ = 0;                        // work given to the workers and not yet back
    std::vector<std::unique_ptr<Request>> spare_;       // finished requests, their handles kept
    Mutex posted_mutex_;
    std::vector<std::function<void()>> posted_ KS_GUARDED_BY(posted_mutex_);
    std::atomic<bool> wake_pending_{false};  // a wake-up is on its way that the loop has not seen
    std::unique_ptr<platform::WorkerPool> workers_;
    std::unique_ptr<platform::WorkerPool> waiting_;
};

// One GET on a loop of its own, run on the calling thread until it ends: a large transfer outside
// the download stage (the self-update's) goes through the same engine as the downloads. Alone on
// its loop, its handler may do its own disk work.
TransferOutcome get_on_loop(HttpClient& client, const std::string& url, const std::vector<std::string>& headers,
                            ResponseHandler handler);

}  // namespace kestrum::transfer
