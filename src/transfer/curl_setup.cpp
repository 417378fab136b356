#include "transfer/curl_setup.hpp"

#include <algorithm>
#include <limits>

#include "common/text.hpp"

namespace kestrum::transfer {

void ensure_curl_global() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

bool Transfer::deliver_head() {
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

namespace {

// 0 keeps libcurl's meaning of "no limit"; huge values are capped rather than wrapped.
long clamp_ms(std::chrono::seconds s) {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<long>::max() / 1000;
    return static_cast<long>(std::min<std::int64_t>(s.count(), kMaxSeconds) * 1000);
}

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
    // The library keeps the piece and hands it over again once the transfer is resumed.
    if (t->handler->has_room && !t->handler->has_room()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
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
    if (!t->paused && std::chrono::steady_clock::now() - t->last_activity >= t->read_timeout) {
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
    // Said in so many words: an authority of the publisher's own that the build's root set lacks
    // reads like a network fault otherwise, and trying again never helps.
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        return Error("the server's certificate is not trusted by the root certificates built into this program",
                     Error(std::move(msg)));
    }
    return Error(std::move(msg));
}

}  // namespace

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

}  // namespace kestrum::transfer
