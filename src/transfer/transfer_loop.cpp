/*
 * Drives libcurl's multi interface from one thread and brings the results of worker threads back
 * to it. start() hands a request to curl; run() then alternates between curl's progress, finished
 * transfers and posted functions, and finish_request() turns a finished transfer into the outcome
 * its `done` receives. Work given to a pool returns through post(), whose queue is the state
 * shared under posted_mutex_. run() ends when running_, at_workers_ and posted_ show nothing left,
 * so outstanding work must be counted in one of them.
 */
#include "transfer/transfer_loop.hpp"

#include <cassert>
#include <chrono>

#include "transfer/curl_setup.hpp"

namespace kestrum::transfer {

// One GET and its easy handle. While curl has the handle, running_ owns the request through a
// plain pointer; afterwards it goes to spare_ to be used again.
struct TransferLoop::Request {
    EasyHandle easy;
    Call call;
    Done done;
    TransferId id = 0;
};

namespace {

CURLM* as_multi(void* m) { return static_cast<CURLM*>(m); }

// With transfers running the loop looks at least this often at their read timeouts and give-ups;
// with none, only a post or a socket wakes it.
constexpr int kPollMs = 250;
constexpr int kIdlePollMs = 60 * 1000;

}  // namespace

TransferLoop::TransferLoop(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

Result<std::unique_ptr<TransferLoop>> TransferLoop::create(std::shared_ptr<HttpClient> client, std::size_t workers,
                                                           std::size_t waiting_workers) {
    std::unique_ptr<TransferLoop> loop(new TransferLoop(std::move(client)));
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return fail(kCannotInitialize, Error("cannot create a transfer loop"));
    loop->multi_ = multi;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // At least one worker, even when zero are asked for: run_waiting falls back on this pool when
    // the other has no threads.
    loop->workers_ = std::make_unique<platform::WorkerPool>(std::max<std::size_t>(workers, 1));
    loop->waiting_ = std::make_unique<platform::WorkerPool>(waiting_workers);
    return loop;
}

TransferLoop::~TransferLoop() {
    // The workers' work may still post to the loop: they end first.
    workers_.reset();
    waiting_.reset();
    // Requests cut short here are freed without their `done` being called. Each handle leaves the
    // multi handle before it is destroyed, and the multi handle itself goes last.
    for (auto& [id, r] : running_) {
        curl_multi_remove_handle(as_multi(multi_), r->easy.get());
        delete r;
    }
    spare_.clear();
    if (multi_) curl_multi_cleanup(as_multi(multi_));
}

void TransferLoop::assert_on_loop() const { assert(on_loop() && "only the loop's thread may do this"); }

TransferId TransferLoop::start(const std::string& url, const std::vector<std::string>& headers,
                               ResponseHandler handler, Done done) {
    assert_on_loop();
    std::unique_ptr<Request> r;
    if (!spare_.empty()) {
        r = std::move(spare_.back());
        spare_.pop_back();
        // A fresh Call drops the previous transfer's state, while the easy handle is kept for
        // reuse.
        r->call = Call{};
    } else {
        r = std::make_unique<Request>();
        r->easy.reset(curl_easy_init());
    }
    r->id = next_id_++;
    r->done = std::move(done);
    r->call.handler = std::move(handler);
    std::optional<TransferOutcome> refused;
    if (!r->easy) {
        refused = TransferOutcome{TransferOutcome::Kind::SendFailed, Error(kNoTransferHandle)};
    } else {
        HttpClient::Shared& s = *client_->shared_;
        refused = prepare_get(r->easy.get(), url, headers, client_->options_, s.share, s.proxies, r->call);
    }
    if (!refused) {
        CURL* h = r->easy.get();
        // The way back from curl's handle to its Request, read by finish_request.
        curl_easy_setopt(h, CURLOPT_PRIVATE, r.get());
        if (const CURLMcode rc = curl_multi_add_handle(as_multi(multi_), h); rc != CURLM_OK) {
            refused = TransferOutcome{TransferOutcome::Kind::SendFailed, Error(curl_multi_strerror(rc))};
        }
    }
    const TransferId id = r->id;
    if (refused) {
        // Said from run(), like any other end, so that `done` never runs inside the caller.
        auto* raw = r.release();
        // The lambda must be copyable to fit in a std::function, so it carries a raw pointer and
        // takes ownership back first. The request never enters running_; being in posted_ is what
        // keeps run() going until `done` has been called.
        post([this, raw, outcome = std::move(*refused)]() mutable {
            std::unique_ptr<Request> owned(raw);
            Done done = std::move(owned->done);
            if (owned->easy) spare_.push_back(std::move(owned));
            done(std::move(outcome));
        });
        return id;
    }
    running_.emplace(id, r.release());  // owned by the loop until it is done
    return id;
}

void TransferLoop::resume(TransferId id) {
    assert_on_loop();
    const auto it = running_.find(id);
    if (it == running_.end() || !it->second->call.t.paused) return;
    Transfer& t = it->second->call.t;
    // Cleared before curl_easy_pause, which may deliver data from inside the call. If the handler
    // pauses again there, clearing the flag afterwards would wipe out that new pause.
    t.paused = false;
    // The time paused for the disk is not the server's silence.
    t.last_activity = std::chrono::steady_clock::now();
    curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
}

void TransferLoop::finish_request(void* easy, int code) {
    CURL* h = static_cast<CURL*>(easy);
    Request* raw = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    std::unique_ptr<Request> r(raw);
    curl_multi_remove_handle(as_multi(multi_), h);
    // The map holds a plain pointer, so erasing frees nothing; `r` already owns the request.
    running_.erase(r->id);
    TransferOutcome outcome = conclude(h, static_cast<CURLcode>(code), client_->options_, r->call);
    // Taken out before the request goes to spare_, because `done` may call start() and reuse this
    // very request. Clearing the handler also releases whatever its callbacks captured.
    Done done = std::move(r->done);
    r->call.handler = {};
    spare_.push_back(std::move(r));
    done(std::move(outcome));
}

void TransferLoop::run_on_worker(std::function<void()> work, std::function<void()> then) {
    give(*workers_, std::move(work), std::move(then));
}

void TransferLoop::run_waiting(std::function<void()> work, std::function<void()> then) {
    give(waiting_->size() == 0 ? *workers_ : *waiting_, std::move(work), std::move(then));
}

void TransferLoop::give(platform::WorkerPool& pool, std::function<void()> work, std::function<void()> then) {
    assert_on_loop();
    // Counted before the work is handed over and uncounted only back on the loop, so run() cannot
    // end while work is in a pool or its `then` is still queued.
    ++at_workers_;
    pool.post([this, work = std::move(work), then = std::move(then)]() mutable {
        work();
        post([this, then = std::move(then)] {
            --at_workers_;
            then();
        });
    });
}

void TransferLoop::post(std::function<void()> fn) {
    {
        MutexLock lock(posted_mutex_);
        posted_.push_back(std::move(fn));
    }
    // The loop looks at what was posted before it waits again: it needs waking only from another
    // thread, and once until it has looked (every wake-up is a system call on both sides).
    if (on_loop()) return;
    if (multi_ && !wake_pending_.exchange(true)) curl_multi_wakeup(as_multi(multi_));
}

bool TransferLoop::run_posted() {
    std::vector<std::function<void()>> batch;
    // Cleared before the swap, so that a function posted after the swap finds false and wakes the
    // loop. In the other order, a post between the two could find true and send no wake-up,
    // leaving its function until the poll times out, up to 60 seconds when idle.
    wake_pending_.store(false);
    {
        MutexLock lock(posted_mutex_);
        // The batch runs without the mutex, since its functions may call post(), which takes it.
        // What they post waits for the next round.
        batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
    return !batch.empty();
}

bool TransferLoop::nothing_posted() {
    MutexLock lock(posted_mutex_);
    return posted_.empty();
}

void TransferLoop::run() {
    assert_on_loop();
    CURLM* multi = as_multi(multi_);
    for (;;) {
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            // The handle and result are passed as values because removing the handle from the
            // multi handle invalidates the message.
            if (m->msg == CURLMSG_DONE) finish_request(m->easy_handle, m->data.result);
        }
        const bool ran = run_posted();
        // Zero counts alone are not the end: a callback may just have posted something from this
        // thread, which sends no wake-up, so the queue is looked at once more.
        if (running_.empty() && at_workers_ == 0) {
            if (nothing_posted()) break;
            continue;
        }
        // Whatever the callbacks started is sent at once; otherwise wait for the sockets or a post.
        if (ran) continue;
        // A wake-up sent before this call is not lost: it makes the poll return at once.
        curl_multi_poll(multi, nullptr, 0, running_.empty() ? kIdlePollMs : kPollMs, nullptr);
    }
}

TransferOutcome get_on_loop(HttpClient& client, const std::string& url, const std::vector<std::string>& headers,
                            ResponseHandler handler) {
    // The client must already be owned by a shared_ptr, or shared_from_this throws.
    auto loop = TransferLoop::create(client.shared_from_this(), 1);
    if (!loop) return TransferOutcome{TransferOutcome::Kind::SendFailed, std::move(loop).error()};
    TransferOutcome result;
    (*loop)->start(url, headers, std::move(handler), [&](TransferOutcome outcome) { result = std::move(outcome); });
    (*loop)->run();
    return result;
}

}  // namespace kestrum::transfer
