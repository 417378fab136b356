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
// pooled handles instead (each keeps its own alive for the next request that takes it): libcurl's
// shared connection cache is not safe between concurrent threads, a known fault of the library.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string proxy_https, proxy_http, no_proxy;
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
    auto fail_init = [](std::string why) { return fail("cannot initialize the HTTP client", Error(std::move(why))); };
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
    s.proxy_https = env_any({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}).value_or("");
    s.proxy_http = env_any({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}).value_or("");
    s.no_proxy = env_any({"NO_PROXY", "no_proxy"}).value_or("");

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
    CURL* h = easy.get();
    curl_easy_reset(h);

    bool sets_encoding = false;
    Slist list;
    for (const auto& line : headers) {
        if (ascii_lowercase(line).starts_with("accept-encoding:")) sets_encoding = true;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return {TransferOutcome::Kind::SendFailed, Error("out of memory")};
        (void)list.release();
        list.reset(next);
    }

    Transfer t;
    t.last_activity = std::chrono::steady_clock::now();
    t.easy = h;
    t.handler = &handler;
    t.decoding = !sets_encoding;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    const char* protocols = options_.allow_insecure_http ? "http,https" : "https";
    const bool is_https = url.size() >= 6 && equals_ignore_ascii_case(std::string_view(url).substr(0, 6), "https:");
    const std::string& proxy = is_https ? s.proxy_https : s.proxy_http;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, s.share);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options_.connect_timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(options_.request_timeout));
    t.read_timeout = options_.read_timeout;
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_callback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Larger receive blocks mean fewer callbacks and writes on fast links.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, sets_encoding ? nullptr : "gzip,deflate,br");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_blob ca{const_cast<char*>(options_.ca_bundle_pem.data()), options_.ca_bundle_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    // Only the compiled-in roots: never the system's files.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables proxies, including curl's own lookup
    curl_easy_setopt(h, CURLOPT_NOPROXY, s.no_proxy.empty() ? nullptr : s.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(h);
    TransferOutcome outcome;
    if (t.stopped) {
        outcome.kind = TransferOutcome::Kind::Stopped;
    } else if (rc != CURLE_OK) {
        const bool responded = t.final_headers && rc != CURLE_TOO_MANY_REDIRECTS;
        outcome.kind = responded ? TransferOutcome::Kind::BodyFailed : TransferOutcome::Kind::SendFailed;
        outcome.error = t.read_timed_out ? Error("no data received for " + std::to_string(options_.read_timeout.count()) +
                                                 " seconds (read timeout)")
                                         : curl_error(rc, error_buffer);
        // The caller learns the status before the body failure, as it would with a body.
        if (responded && !t.deliver_head()) outcome = {TransferOutcome::Kind::Stopped, std::nullopt};
    } else if (!t.deliver_head()) {
        outcome.kind = TransferOutcome::Kind::Stopped;  // an empty body: the head comes at the end
    }

    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    {
        std::lock_guard lock(s.pool_mutex);
        s.pool.push_back(std::move(easy));
    }
    return outcome;
}

}  // namespace kestrum::transfer
