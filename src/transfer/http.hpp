#pragma once
// The HTTP transport, the launcher's one HTTP client: every request to the patch server goes through
// a client built here, with the same timeouts, redirect and scheme rules, user agent, root
// certificates and proxy settings. `HttpClient::get` blocks the calling thread and may be used from
// any number of threads at once; a `TransferLoop` runs many requests at once from one thread. All
// of them share the client's TLS sessions and DNS cache.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
// is slow in coming can be given up from another thread.
struct ResponseHandler {
    std::function<bool(const ResponseHead&)> on_head;
    std::function<bool(std::span<const std::uint8_t>)> on_data;
    std::function<bool()> keep_going;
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

class HttpClient {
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
