#pragma once
// The HTTP transport, the launcher's one HTTP client: every request to the patch server goes through
// a client built here, with the same timeouts, redirect and scheme rules, user agent, root
// certificates and proxy settings. `HttpClient::get` blocks the calling thread and may be used from
// any number of threads at once; a `TransferLoop` (transfer_loop.hpp) runs many requests at once
// from one thread. All of them share the client's TLS sessions and DNS cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kestrum::transfer {

// An HTTP status code as the server sent it; 0 before any status line.
class HttpStatus {
public:
    constexpr HttpStatus() = default;
    constexpr HttpStatus(std::uint16_t code) : code_(code) {}  // NOLINT: a status reads as its number
    constexpr std::uint16_t code() const { return code_; }
    constexpr bool is_success() const { return code_ >= 200 && code_ <= 299; }
    friend constexpr bool operator==(HttpStatus, HttpStatus) = default;

private:
    std::uint16_t code_ = 0;
};

// "503 Service Unavailable"; "<unknown status code>" takes the place of a missing reason phrase.
std::string status_text(HttpStatus status);
// "server returned {status_text} for {what}"
std::string server_returned(HttpStatus status, std::string_view what);

// Asks for the body as stored, without a content coding, so that lengths and ranges are the file's.
inline constexpr const char* kIdentityEncoding = "Accept-Encoding: identity";

struct HttpClientOptions {
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds request_timeout{1800};
    // Nothing received for this long fails the request.
    std::chrono::seconds read_timeout{60};
    bool allow_insecure_http = false;
    std::string user_agent;
    // PEM roots trusted for TLS; empty means the root set compiled into the program.
    std::string ca_bundle_pem;
};

// What a server said before its body.
struct ResponseHead {
    HttpStatus status;
    // The exact body length when the response announces one that holds after content decoding.
    std::optional<std::uint64_t> content_length;
    // Header fields of the final response (after redirects), names in lower case, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The URL that answered, after redirects.
    std::string effective_url;

    // The last value of a header field, nullopt when absent.
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

// One line of a response's header block, as the transport reads it.
struct HeaderLine {
    enum class Kind : std::uint8_t {
        StatusLine,  // "HTTP/..." starts a response: an interim or redirect answer may come first
        End,         // the empty line after the fields
        Field,
        Other,       // a line without a field name, skipped
    };
    Kind kind = Kind::Other;
    int status = 0;     // StatusLine: the three-digit code after the version, 0 when there is none
    std::string name;   // Field: in lower case
    std::string value;  // Field: without surrounding spaces and tabs
};
// Line ends ("\r\n" or "\n") may be left on.
HeaderLine parse_header_line(std::string_view line);

// Receives one response. on_head comes once, before any body data; returning false from either
// callback stops the transfer without reading further (no error). keep_going, when set, is also
// asked while the transfer waits (at least about once a second), so that a request whose answer
// is slow in coming can be given up from another thread. has_room, only for a transfer loop's
// requests, is asked before each piece of the body: false pauses the transfer, without an error,
// until TransferLoop::resume, when the same piece comes again.
struct ResponseHandler {
    std::function<bool(const ResponseHead&)> on_head;
    std::function<bool(std::span<const std::uint8_t>)> on_data;
    std::function<bool()> keep_going;
    std::function<bool()> has_room;
};

// How a request ended.
struct TransferOutcome {
    enum class Kind {
        Complete,      // the whole body was delivered
        Stopped,       // a callback asked to stop
        SendFailed,    // no response arrived (DNS, connection, TLS, timeout, redirects, scheme rule)
        BodyFailed,    // the response started but its body could not be read to the end
    };
    Kind kind = Kind::Complete;
    // The client library's error, for SendFailed and BodyFailed.
    std::optional<Error> error;
};

class TransferLoop;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Fails with "cannot initialize the HTTP client", caused by the library's reason.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends GET with the given extra header lines ("Name: value") and streams the response to the
    // handler. A request that sets Accept-Encoding itself gets the body as sent; any other
    // advertises gzip, deflate and br and gets it decoded.
    TransferOutcome get(const std::string& url, const std::vector<std::string>& headers, const ResponseHandler& handler);

    const HttpClientOptions& options() const { return options_; }

private:
    friend class TransferLoop;
    struct Shared;
    explicit HttpClient(HttpClientOptions options);
    HttpClientOptions options_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace kestrum::transfer
