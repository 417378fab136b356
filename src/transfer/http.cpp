#include "transfer/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "common/text.hpp"
#include "platform/system.hpp"

extern const unsigned char kestrum_ca_bundle[];
extern const std::size_t kestrum_ca_bundle_size;

namespace kestrum::transfer {

namespace {

constexpr const char* kNoTransferHandle = "cannot create a transfer handle";
constexpr const char* kCannotInitialize = "cannot initialize the HTTP client";

void ensure_curl_global() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// 0 keeps libcurl's meaning of "no limit"; huge values are capped rather than wrapped.
long clamp_ms(std::chrono::seconds s) {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<long>::max() / 1000;
    return static_cast<long>(std::min<std::int64_t>(s.count(), kMaxSeconds) * 1000);
}

bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> env_any(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (auto v = platform::get_env(n); v && !v->empty()) return v;
    }
    return std::nullopt;
}

// Per-request state reached from curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const ResponseHandler* handler = nullptr;
    ResponseHead head;
    long block_status = 0;       // status line of the header block being read
    bool final_headers = false;  // the headers of the response that will carry the body are in
    bool head_delivered = false;
    bool stopped = false;
    bool decoding = false;
    // The read timeout: any header or body bytes count as activity.
    std::chrono::steady_clock::duration read_timeout{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool read_timed_out = false;

    void start_header_block() {
        head.headers.clear();
        head_delivered = false;
    }

    bool deliver_head() {
        if (head_delivered) return true;
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 999L));
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.effective_url = url;
        head.content_length.reset();
        curl_off_t length = -1;
        const auto coding = head.header("content-encoding");
        const bool encoded = decoding && coding && !equals_ignore_ascii_case(*coding, "identity");
        // An encoded body's announced length is that of the encoded bytes, not of what we receive.
        if (!encoded && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0) {
            head.content_length = static_cast<std::uint64_t>(length);
        }
        if (handler->on_head && !handler->on_head(head)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    HeaderLine line = parse_header_line(std::string_view(data, n));
    switch (line.kind) {
        case HeaderLine::Kind::StatusLine:
            t->start_header_block();  // a new response: an interim or redirect answer came before
            t->block_status = line.status;
            break;
        case HeaderLine::Kind::End: {
            // Interim answers and redirects that will be followed are not the response.
            const bool interim = t->block_status < 200;
            const bool redirect = t->block_status >= 300 && t->block_status < 400 && t->head.header("location");
            if (!interim && !redirect) {
                t->final_headers = true;
                // The caller judges the status and the announced length now, not at the first body
                // byte, which may never come.
                if (!t->deliver_head()) return 0;
            }
            break;
        }
        case HeaderLine::Kind::Field:
            t->head.headers.emplace_back(std::move(line.name), std::move(line.value));
            break;
        case HeaderLine::Kind::Other:
            break;
    }
    return n;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (n == 0) return 0;
    if (t->handler->on_data &&
        !t->handler->on_data(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// libcurl's own low-speed check averages over a window of seconds; this one fails a transfer
// as soon as nothing has arrived for the whole read timeout.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->handler->keep_going && !t->handler->keep_going()) {
        t->stopped = true;
        return 1;
    }
    if (std::chrono::steady_clock::now() - t->last_activity >= t->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

Error curl_error(CURLcode code, const char* detail) {
    std::string msg = curl_easy_strerror(code);
    if (detail && *detail) {
        std::string d = detail;
        while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
        if (d != msg) msg += " (" + d + ")";
    }
    return Error(std::move(msg));
}

struct ProxySettings {
    std::string https, http, no_proxy;
};

// One GET: its header list, the state its callbacks reach and the library's error text, kept in
// one place that stays put while the transfer runs.
struct Call {
    ResponseHandler handler;
    Slist list;
    Transfer t;
    char error_buffer[CURL_ERROR_SIZE] = {0};
};

// Sets the handle up for the call's GET; an outcome when it cannot be sent.
std::optional<TransferOutcome> prepare_get(CURL* h, const std::string& url, const std::vector<std::string>& headers,
                                           const HttpClientOptions& options, CURLSH* share,
                                           const ProxySettings& proxies, Call& c) {
    curl_easy_reset(h);
    bool sets_encoding = false;
    for (const auto& line : headers) {
        if (ascii_lowercase(line).starts_with("accept-encoding:")) sets_encoding = true;
        curl_slist* next = curl_slist_append(c.list.get(), line.c_str());
        if (next == nullptr) return TransferOutcome{TransferOutcome::Kind::SendFailed, Error("out of memory")};
        (void)c.list.release();
        c.list.reset(next);
    }

    Transfer& t = c.t;
    t.last_activity = std::chrono::steady_clock::now();
    t.easy = h;
    t.handler = &c.handler;
    t.decoding = !sets_encoding;
    t.read_timeout = options.read_timeout;
    const char* protocols = options.allow_insecure_http ? "http,https" : "https";
    const bool is_https = url.size() >= 6 && equals_ignore_ascii_case(std::string_view(url).substr(0, 6), "https:");
    const std::string& proxy = is_https ? proxies.https : proxies.http;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.error_buffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(options.request_timeout));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Requests started together wait for the connection being set up, to share it as HTTP/2
    // streams, instead of each opening one of its own. Only TLS offers HTTP/2 here: over plain
    // HTTP the wait would only cost each of them a round trip before it opens its own.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, is_https ? 1L : 0L);
    // Larger receive blocks mean fewer callbacks and writes on fast links.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, sets_encoding ? nullptr : "gzip,deflate,br");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.list.get());
    curl_blob ca{const_cast<char*>(options.ca_bundle_pem.data()), options.ca_bundle_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    // Only the compiled-in roots: never the system's files.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables proxies, including curl's own lookup
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.empty() ? nullptr : proxies.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    return std::nullopt;
}

// How the call's transfer ended, from the library's result; lets go of what the handle pointed to.
TransferOutcome conclude(CURL* h, CURLcode rc, const HttpClientOptions& options, Call& c) {
    Transfer& t = c.t;
    TransferOutcome outcome;
    if (t.stopped) {
        outcome.kind = TransferOutcome::Kind::Stopped;
    } else if (rc != CURLE_OK) {
        const bool responded = t.final_headers && rc != CURLE_TOO_MANY_REDIRECTS;
        outcome.kind = responded ? TransferOutcome::Kind::BodyFailed : TransferOutcome::Kind::SendFailed;
        outcome.error = t.read_timed_out ? Error("no data received for " + std::to_string(options.read_timeout.count()) +
                                                 " seconds (read timeout)")
                                         : curl_error(rc, c.error_buffer);
        // The caller learns the status before the body failure, as it would with a body.
        if (responded && !t.deliver_head()) outcome = {TransferOutcome::Kind::Stopped, std::nullopt};
    } else if (!t.deliver_head()) {
        outcome.kind = TransferOutcome::Kind::Stopped;  // an empty body: the head comes at the end
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    return outcome;
}

}  // namespace

std::string status_text(HttpStatus status) {
    static const std::pair<std::uint16_t, const char*> reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    const auto* it =
        std::find_if(std::begin(reasons), std::end(reasons), [&](const auto& r) { return r.first == status.code(); });
    return std::to_string(status.code()) + " " + (it != std::end(reasons) ? it->second : "<unknown status code>");
}

std::string server_returned(HttpStatus status, std::string_view what) {
    return "server returned " + status_text(status) + " for " + std::string(what);
}

HeaderLine parse_header_line(std::string_view line) {
    HeaderLine out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        out.kind = HeaderLine::Kind::StatusLine;
        const std::size_t sp = line.find(' ');
        const std::string_view code = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1, 4);
        const auto digit = [&](std::size_t i) { return i < code.size() && code[i] >= '0' && code[i] <= '9'; };
        // Exactly three digits, then the end or a space before the reason.
        if (digit(0) && digit(1) && digit(2) && (code.size() == 3 || code[3] == ' ')) {
            out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        }
        return out;
    }
    if (line.empty()) {
        out.kind = HeaderLine::Kind::End;
        return out;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return out;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.kind = HeaderLine::Kind::Field;
    out.name = ascii_lowercase(line.substr(0, colon));
    out.value = std::string(value);
    return out;
}

std::optional<std::string> ResponseHead::header(std::string_view lower_case_name) const {
    std::optional<std::string> found;
    for (const auto& [name, value] : headers) {
        if (name == lower_case_name) found = value;
    }
    return found;
}

// TLS sessions and DNS answers shared by every request of one client. Connections stay with the
// pooled handles (each keeps its own alive for the next request that takes it) and with the transfer
// loops: libcurl's shared connection cache is not safe between concurrent threads, a known fault of
// the library.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ProxySettings proxies;
    // Idle easy handles, kept so that requests reuse them and their connection state.
    std::mutex pool_mutex;
    std::vector<EasyHandle> pool;

    ~Shared() {
        pool.clear();
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    ensure_curl_global();
    auto fail_init = [](std::string why) { return fail(kCannotInitialize, Error(std::move(why))); };
    if (!valid_header_value(options.user_agent)) return fail_init("user agent is not a valid header value");
    if (options.ca_bundle_pem.empty()) {
        options.ca_bundle_pem.assign(reinterpret_cast<const char*>(kestrum_ca_bundle), kestrum_ca_bundle_size);
    }
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    Shared& s = *client->shared_;
    s.share = curl_share_init();
    if (s.share == nullptr) return fail_init("cannot create the shared connection cache");
    curl_share_setopt(s.share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(s.share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(s.share, CURLSHOPT_USERDATA, &s);
    for (curl_lock_data d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode rc = curl_share_setopt(s.share, CURLSHOPT_SHARE, d); rc != CURLSHE_OK) {
            return fail_init(curl_share_strerror(rc));
        }
    }
    // Proxies come from the conventional variables only, in either case; libcurl on its own
    // would ignore an upper-case HTTP_PROXY.
    s.proxies.https = env_any({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}).value_or("");
    s.proxies.http = env_any({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}).value_or("");
    s.proxies.no_proxy = env_any({"NO_PROXY", "no_proxy"}).value_or("");

    // One handle proves the settings are accepted before any request depends on them.
    EasyHandle probe(curl_easy_init());
    if (!probe) return fail_init(kNoTransferHandle);
    s.pool.push_back(std::move(probe));
    return client;
}

TransferOutcome HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                                const ResponseHandler& handler) {
    Shared& s = *shared_;
    EasyHandle easy;
    {
        std::lock_guard lock(s.pool_mutex);
        if (!s.pool.empty()) {
            easy = std::move(s.pool.back());
            s.pool.pop_back();
        }
    }
    if (!easy) easy.reset(curl_easy_init());
    if (!easy) return {TransferOutcome::Kind::SendFailed, Error(kNoTransferHandle)};

    Call c;
    c.handler = handler;
    auto outcome = prepare_get(easy.get(), url, headers, options_, s.share, s.proxies, c);
    if (!outcome) outcome = conclude(easy.get(), curl_easy_perform(easy.get()), options_, c);
    {
        std::lock_guard lock(s.pool_mutex);
        s.pool.push_back(std::move(easy));
    }
    return *outcome;
}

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
