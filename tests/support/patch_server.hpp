#pragma once
// A patch server for tests: real HTTP (or HTTPS) on the loopback interface, serving files like a
// static file server (Range requests answered with 206) and, per path, scripted replies that can
// fail in every way a real server or network can. Every request is recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/http.hpp"

namespace httplib {
class Server;
}

namespace kestrum::test {

struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers{};
    // Answer a Range request with 206 and the asked part, as a static file server does.
    bool honor_range = true;
    // Replaces the computed Content-Range of a 206 answer; an empty text leaves the header out.
    std::optional<std::string> content_range{};
    // Close the connection after this many body bytes.
    std::optional<std::size_t> drop_after{};
    // Wait this long after `stall_after` body bytes (0: before the body).
    std::chrono::milliseconds stall{0};
    std::size_t stall_after = 0;
    // Send the body without a Content-Length (chunked).
    bool chunked = false;
    // Announce this length instead of the body's.
    std::optional<std::uint64_t> announced_length{};
    // Redirect: status 3xx with this Location.
    std::optional<std::string> location{};
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, percent-encoding kept
    std::string path;    // decoded
    std::multimap<std::string, std::string> headers;
    std::shared_ptr<std::atomic<std::uint64_t>> body_bytes_sent;
    int client_port = 0;  // tells the connections apart

    std::string header(const std::string& name) const;
};

class PatchServer {
public:
    // Plain HTTP on 127.0.0.1 and a free port.
    PatchServer();
    // HTTPS with the given PEM certificate chain and key files.
    PatchServer(const std::filesystem::path& cert, const std::filesystem::path& key);
    ~PatchServer();
    PatchServer(const PatchServer&) = delete;
    PatchServer& operator=(const PatchServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" + path (path starts with '/').
    std::string url(std::string_view path = "/") const;

    // A file served statically at a decoded path such as "/files/a b.bin".
    void put(const std::string& path, std::string content);
    // Serves every file below a directory, by its relative path.
    void serve_directory(const std::filesystem::path& root);
    // Replies for a path, used in order; the last one keeps answering.
    void script(const std::string& path, std::vector<Reply> replies);
    // Replies for a path chosen by each request's Range header ("" when it has none), for
    // requests sent at once, which arrive in no fixed order.
    void script_by_range(const std::string& path, std::function<Reply(const std::string& range)> choose);
    void remove(const std::string& path);

    std::vector<RecordedRequest> requests() const;
    std::size_t count(const std::string& path) const;
    // The most requests being answered at once (from their arrival to their body's last byte, or
    // the handler's return for a body sent whole) since the start or the last clear_requests().
    std::size_t most_at_once() const;
    void clear_requests();

private:
    void start(bool tls);
    std::optional<Reply> reply_for(const std::string& path, const std::string& range);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, std::function<Reply(const std::string&)>> range_scripts_;
    std::optional<std::filesystem::path> root_;
    std::vector<RecordedRequest> requests_;
    std::size_t at_once_ = 0, most_at_once_ = 0;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

// An HTTP client for the test server: plain HTTP allowed, otherwise the launcher's settings.
std::shared_ptr<transfer::HttpClient> loopback_client();

// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made with the openssl command in `dir`.
struct TestCertificates {
    std::filesystem::path ca_cert, server_cert, server_key;
    std::string ca_pem;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace kestrum::test
