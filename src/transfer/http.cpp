/*
 * Sends blocking GET requests through libcurl and parses status codes and response header lines.
 * HttpClient::create checks and completes the options, builds the share object for the DNS cache
 * and TLS sessions, reads the proxies from the environment and puts a first easy handle into the
 * pool. get borrows a handle from that pool, or makes one when it is empty, runs the transfer on
 * the calling thread and puts the handle back. pool_mutex guards the pool and is not held during a
 * transfer, so several threads can be in get at once.
 */
#include "transfer/http.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "platform/system.hpp"
#include "transfer/curl_setup.hpp"

extern const unsigned char kestrum_ca_bundle[];
extern const std::size_t kestrum_ca_bundle_size;

namespace kestrum::transfer {

namespace {

// A CR or LF would end the header line and begin another, so control characters other than tab are
// refused. The unsigned char matters: where char is signed, bytes from 0x80 up, as in UTF-8 text,
// would be negative and fail the 0x20 test.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// The order of the names is their precedence. A variable set to nothing counts as unset, so an
// empty HTTPS_PROXY lets the search go on to ALL_PROXY.
std::optional<std::string> env_any(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (auto v = platform::get_env(n); v && !v->empty()) return v;
    }
    return std::nullopt;
}

}  // namespace

std::string status_text(HttpStatus status) {
    // Searched from the front, so the entries need no particular order. A default HttpStatus has
    // code 0 and gives "0 <unknown status code>".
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
    // Tested before the search for a colon, since a reason phrase may contain one and the line
    // would then pass for a field.
    if (line.starts_with("HTTP/")) {
        out.kind = HeaderLine::Kind::StatusLine;
        const std::size_t sp = line.find(' ');
        // Four characters show the three digits and what follows them. "HTTP/1.1 404 Not Found"
        // gives "404 " and status 404; "HTTP/2 200" gives "200" and status 200; "HTTP/1.1 2000"
        // gives "2000", whose fourth character is not a space, so the status stays 0.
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
    // The loop runs to the end so that a later duplicate replaces an earlier one. The comparison
    // is exact, so a name passed with capitals does not match the stored lower-case ones.
    for (const auto& [name, value] : headers) {
        if (name == lower_case_name) found = value;
    }
    return found;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

// Defined here because the header only declares Shared, and unique_ptr needs the complete type to
// delete it.
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    ensure_curl_global();
    auto fail_init = [](std::string why) { return fail(kCannotInitialize, Error(std::move(why))); };
    if (!valid_header_value(options.user_agent)) return fail_init("user agent is not a valid header value");
    if (options.ca_bundle_pem.empty()) {
        options.ca_bundle_pem.assign(reinterpret_cast<const char*>(kestrum_ca_bundle), kestrum_ca_bundle_size);
    }
    // The options are moved into the client here, so checks and defaults have to come before this
    // line. The constructor is private, which rules out make_shared.
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    Shared& s = *client->shared_;
    s.share = curl_share_init();
    if (s.share == nullptr) return fail_init("cannot create the shared connection cache");
    // The easy handles that use this share run on different threads, and libcurl leaves the
    // locking to these callbacks. They receive &s, which stays valid when the client pointer is
    // passed on, because Shared has its own heap allocation.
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
    MutexLock lock(s.pool_mutex);
    s.pool.push_back(std::move(probe));
    return client;
}

TransferOutcome HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                                const ResponseHandler& handler) {
    Shared& s = *shared_;
    EasyHandle easy;
    {
        MutexLock lock(s.pool_mutex);
        if (!s.pool.empty()) {
            // The handle returned last is taken first. An easy handle keeps its connections open
            // between transfers, so this one is the likeliest to have a live connection.
            easy = std::move(s.pool.back());
            s.pool.pop_back();
        }
    }
    if (!easy) easy.reset(curl_easy_init());
    if (!easy) return {TransferOutcome::Kind::SendFailed, Error(kNoTransferHandle)};

    Call c;
    c.handler = handler;
    auto outcome = prepare_get(easy.get(), url, headers, options_, s.share, s.proxies, c);
    // An outcome from prepare_get means the request ends without being sent. Either way the handle
    // goes back to the pool below, including one made above: three calls at once on a pool of one
    // leave three handles in it.
    if (!outcome) outcome = conclude(easy.get(), curl_easy_perform(easy.get()), options_, c);
    {
        MutexLock lock(s.pool_mutex);
        s.pool.push_back(std::move(easy));
    }
    return *outcome;
}

}  // namespace kestrum::transfer
