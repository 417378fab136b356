#include "transfer/transfer_loop.hpp"

#include "transfer/curl_setup.hpp"

namespace kestrum::transfer {

struct TransferLoop::Request {
    EasyHandle easy;
    Call call;
    Done done;
};

namespace {

CURLM* as_multi(void* m) { return static_cast<CURLM*>(m); }

}  // namespace

TransferLoop::TransferLoop(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

Result<std::unique_ptr<TransferLoop>> TransferLoop::create(std::shared_ptr<HttpClient> client, std::size_t workers,
                                                           std::size_t waiting_workers) {
    std::unique_ptr<TransferLoop> loop(new TransferLoop(std::move(client)));
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return fail(kCannotInitialize, Error("cannot create a transfer loop"));
    loop->multi_ = multi;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    start_threads(loop->workers_, std::max<std::size_t>(workers, 1));
    start_threads(loop->waiting_, waiting_workers);
    return loop;
}

void TransferLoop::start_threads(Pool& pool, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        pool.threads.emplace_back([&pool] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(pool.mutex);
                    pool.ready.wait(lock, [&pool] { return pool.closing || !pool.work.empty(); });
                    if (pool.work.empty()) return;
                    job = std::move(pool.work.front());
                    pool.work.pop_front();
                }
                job();
            }
        });
    }
}

TransferLoop::~TransferLoop() {
    for (Pool* pool : {&workers_, &waiting_}) {
        {
            std::lock_guard lock(pool->mutex);
            pool->closing = true;
        }
        pool->ready.notify_all();
        for (auto& t : pool->threads) t.join();
    }
    spare_.clear();
    if (multi_) curl_multi_cleanup(as_multi(multi_));
}

void TransferLoop::start(const std::string& url, const std::vector<std::string>& headers, ResponseHandler handler,
                         Done done) {
    std::unique_ptr<Request> r;
    if (!spare_.empty()) {
        r = std::move(spare_.back());
        spare_.pop_back();
        r->call = Call{};
    } else {
        r = std::make_unique<Request>();
        r->easy.reset(curl_easy_init());
    }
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
        curl_easy_setopt(h, CURLOPT_PRIVATE, r.get());
        if (const CURLMcode rc = curl_multi_add_handle(as_multi(multi_), h); rc != CURLM_OK) {
            refused = TransferOutcome{TransferOutcome::Kind::SendFailed, Error(curl_multi_strerror(rc))};
        }
    }
    if (refused) {
        // Said from run(), like any other end, so that `done` never runs inside the caller.
        auto* raw = r.release();
        post([this, raw, outcome = std::move(*refused)]() mutable {
            std::unique_ptr<Request> owned(raw);
            Done done = std::move(owned->done);
            if (owned->easy) spare_.push_back(std::move(owned));
            done(std::move(outcome));
        });
        return;
    }
    (void)r.release();  // owned by the multi handle until it is done
    ++running_;
}

void TransferLoop::finish_request(void* easy, int code) {
    CURL* h = static_cast<CURL*>(easy);
    Request* raw = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    std::unique_ptr<Request> r(raw);
    curl_multi_remove_handle(as_multi(multi_), h);
    --running_;
    TransferOutcome outcome = conclude(h, static_cast<CURLcode>(code), client_->options_, r->call);
    Done done = std::move(r->done);
    r->call.handler = {};
    spare_.push_back(std::move(r));
    done(std::move(outcome));
}

void TransferLoop::run_on_worker(std::function<void()> work, std::function<void()> then) {
    give(workers_, std::move(work), std::move(then));
}

void TransferLoop::run_waiting(std::function<void()> work, std::function<void()> then) {
    give(waiting_.threads.empty() ? workers_ : waiting_, std::move(work), std::move(then));
}

void TransferLoop::give(Pool& pool, std::function<void()> work, std::function<void()> then) {
    ++at_workers_;
    {
        std::lock_guard lock(pool.mutex);
        pool.work.emplace_back([this, work = std::move(work), then = std::move(then)]() mutable {
            work();
            post([this, then = std::move(then)] {
                --at_workers_;
                then();
            });
        });
    }
    pool.ready.notify_one();
}

void TransferLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(fn));
    }
    // The loop looks at what was posted before it waits again: it needs waking only from another
    // thread, and once until it has looked (every wake-up is a system call on both sides).
    if (std::this_thread::get_id() == loop_thread_.load(std::memory_order_relaxed)) return;
    if (multi_ && !wake_pending_.exchange(true)) curl_multi_wakeup(as_multi(multi_));
}

bool TransferLoop::run_posted() {
    std::vector<std::function<void()>> batch;
    wake_pending_.store(false);
    {
        std::lock_guard lock(posted_mutex_);
        batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
    return !batch.empty();
}

void TransferLoop::run() {
    loop_thread_.store(std::this_thread::get_id());
    CURLM* multi = as_multi(multi_);
    for (;;) {
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE) finish_request(m->easy_handle, m->data.result);
        }
        const bool ran = run_posted();
        if (running_ == 0 && at_workers_ == 0) {
            std::lock_guard lock(posted_mutex_);
            if (posted_.empty()) break;
            continue;
        }
        // Whatever the callbacks started is sent at once; otherwise wait for the sockets, a post,
        // or at most a quarter of a second, so that read timeouts and give-ups are checked.
        if (ran) continue;
        curl_multi_poll(multi, nullptr, 0, 250, nullptr);
    }
}

}  // namespace kestrum::transfer
