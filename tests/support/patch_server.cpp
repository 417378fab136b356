#include "support/patch_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::test {

namespace {

// "bytes=N-" or "bytes=N-M"; nullopt for anything else (served as a whole, like nginx does).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& value) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    const std::string wanted = value.substr(6);
    const std::size_t dash = wanted.find('-');
    // Suffix ranges such as "bytes=-500" and lists such as "bytes=0-1,5-6" are not supported.
    if (dash == std::string::npos || dash == 0 || wanted.find(',') != std::string::npos) return std::nullopt;
    // stoull throws when there is no leading number or it is too large. "bytes=100-" gives 100
    // with no end, "bytes=0-99" gives 0 and 99.
    try {
        const std::uint64_t first = std::stoull(wanted.substr(0, dash));
        if (dash + 1 == wanted.size()) return std::make_pair(first, std::optional<std::uint64_t>{});
        return std::make_pair(first, std::optional<std::uint64_t>(std::stoull(wanted.substr(dash + 1))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Waits up to `d`, returning early when the server is stopping.
void pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + d;
    // Sleeping in steps of 5 ms keeps a long stall from holding up the destructor.
    while (!stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// Names are compared without regard to case and the first match wins. A missing header and an
// empty one both give an empty string.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

PatchServer::PatchServer() : server_(std::make_unique<httplib::Server>()) { start(false); }

PatchServer::PatchServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(path_to_utf8(cert).c_str(), path_to_utf8(key).c_str())) {
    // The library's constructor does not throw for a certificate or key it cannot load; it leaves
    // the server invalid.
    if (!server_->is_valid()) throw std::runtime_error("cannot load the test certificate");
    start(true);
}

PatchServer::~PatchServer() {
    *stopping_ = true;
    // The flag is set before this so that stalled replies give up. The join then keeps the members
    // alive until the listening thread, whose handler uses them, is done.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string PatchServer::url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces earlier content, but a script for the same path takes precedence.
void PatchServer::put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
}

void PatchServer::serve_directory(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    root_ = root;
}

// Replies are used in order and the last one repeats. An empty list counts as no script.
void PatchServer::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(replies);
}

// `choose` runs while reply_for holds the mutex, so calls do not overlap; it gets the raw Range
// header, empty when there is none.
void PatchServer::script_by_range(const std::string& path, std::function<Reply(const std::string& range)> choose) {
    std::lock_guard lock(mutex_);
    range_scripts_[path] = std::move(choose);
}

// A file of that name under the served directory can still answer afterwards.
void PatchServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
    scripts_.erase(path);
    range_scripts_.erase(path);
}

// The records are copies, but their byte counters are shared with the handler, so they keep rising
// while a body is streamed.
std::vector<RecordedRequest> PatchServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t PatchServer::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
}

std::size_t PatchServer::most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
}

void PatchServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    // Requests still being answered stay in the peak: with two in progress it restarts at 2, not
    // 0.
    most_at_once_ = at_once_;
}

// Looks for a range script first, then a reply list, then put content, then the served directory;
// nullopt becomes a 404.
std::optional<Reply> PatchServer::reply_for(const std::string& path, const std::string& range) {
    std::lock_guard lock(mutex_);
    if (auto it = range_scripts_.find(path); it != range_scripts_.end()) return it->second(range);
    if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
        Reply r = it->second.front();
        // The last reply is never erased: a list of 503 and 200 answers 503 once and 200 from then
        // on.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return r;
    }
    if (auto it = files_.find(path); it != files_.end()) return Reply{.body = it->second};
    // Refuses any path containing "..", even inside a name, and the bare "/".
    if (root_ && path.size() > 1 && path.find("..") == std::string::npos) {
        // The leading slash has to go, as appending an absolute path would replace the root.
        const auto file = *root_ / path.substr(1);
        if (std::filesystem::is_regular_file(file)) return Reply{.body = read_file(file)};
    }
    return std::nullopt;
}

// The handler is registered before the port is bound, and the port is bound before the thread
// starts, so no request arrives without a handler and url() has its port.
void PatchServer::start(bool tls) {
    scheme_ = tls ? "https" : "http";
    // As many requests per connection as a production server allows (nginx: 1,000), so that
    // tests can see connections being reused.
    server_->set_keep_alive_max_count(1000);
    // A copy of the shared pointer lets a body provider read the flag without going through the
    // server object.
    auto stopping = stopping_;
    // The library sends HEAD requests through GET handlers too, hence the recorded method.
    server_->Get(".*", [this, stopping](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.target = req.target;
        record.path = req.path;
        record.client_port = req.remote_port;
        for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
        record.body_bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto sent = record.body_bytes_sent;
        {
            // The record and the running count change under one lock, so the peak includes this
            // request from the moment it is listed.
            std::lock_guard lock(mutex_);
            requests_.push_back(record);
            most_at_once_ = std::max(most_at_once_, ++at_once_);
        }
        // Counts the request as answered once the last of its copies goes: with the handler, or
        // with the body's provider when the body is streamed.
        const auto answering = std::shared_ptr<void>(nullptr, [this](void*) {
            // A shared_ptr runs its deleter even for a null pointer, so this happens once on every
            // way out, the early returns included.
            std::lock_guard lock(mutex_);
            --at_once_;
        });
        // This server answers ranges itself, so that a reply can also ignore or garble them.
        const_cast<httplib::Request&>(req).ranges.clear();

        std::optional<Reply> found = reply_for(req.path, req.get_header_value("Range"));
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        Reply reply = std::move(*found);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
        if (reply.location) res.set_header("Location", *reply.location);

        std::string body = std::move(reply.body);
        const std::string range_header = req.get_header_value("Range");
        // Only a 200 that honours ranges is cut down; a scripted status such as 206 keeps its body
        // and headers as given.
        if (reply.status == 200 && reply.honor_range && !range_header.empty()) {
            if (auto range = parse_range(range_header)) {
                const std::uint64_t size = body.size();
                // An empty body always ends here, so `size - 1` below cannot wrap around.
                if (range->first >= size) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(size));
                    return;
                }
                // For 1,000 bytes, "bytes=900-" and "bytes=900-5000" both end at 999: 100 bytes,
                // announced as "bytes 900-999/1000".
                const std::uint64_t last = std::min<std::uint64_t>(range->second.value_or(size - 1), size - 1);
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(size));
                body = body.substr(range->first, last - range->first + 1);
            }
        }
        if (reply.content_range) {
            // set_header adds a header rather than replacing one, so the computed value is erased
            // first. An empty scripted value leaves the reply without the header.
            res.headers.erase("Content-Range");
            if (!reply.content_range->empty()) res.set_header("Content-Range", *reply.content_range);
        }

        const bool plain = !reply.chunked && !reply.drop_after && reply.stall.count() == 0 && !reply.announced_length;
        // The whole body is counted before the library sends it; only streamed replies count bytes
        // as they are written.
        if (plain) {
            *sent = body.size();
            res.set_content(body, reply.content_type.c_str());
            return;
        }
        // The library calls the provider after the handler has returned, so the body must outlive
        // it; sharing also avoids copying it along with the provider.
        auto shared_body = std::make_shared<std::string>(std::move(body));
        // One call writes everything from `offset` on, and returning false makes the library close
        // the connection. Holding `answering` keeps the request counted as in progress until the
        // provider is destroyed.
        auto provider = [shared_body, reply, sent, stopping, answering](std::size_t offset, httplib::DataSink& sink) {
            const std::string& b = *shared_body;
            if (offset == 0 && reply.stall_after == 0) pause(reply.stall, *stopping);
            std::size_t pos = offset;
            while (pos < b.size()) {
                // Pieces are at most 16,384 bytes and are cut so that `pos` lands exactly on a
                // drop or stall point. With 50,000 bytes and a drop after 20,000, it writes up to
                // 16,384, then up to 20,000, then drops.
                std::size_t end = std::min(b.size(), pos + 16384);
                if (reply.drop_after) end = std::min(end, *reply.drop_after);
                if (reply.stall_after > pos) end = std::min(end, reply.stall_after);
                // With a drop after 0 bytes there is nothing to write, and the connection closes
                // before any of the body.
                if (end > pos) {
                    if (!sink.write(b.data() + pos, end - pos)) return false;
                    *sent += end - pos;
                    pos = end;
                }
                if (reply.drop_after && pos >= *reply.drop_after) return false;  // drops the connection
                // `pos` only grows, so the stall happens once. When both points coincide, the drop
                // above comes first.
                if (reply.stall.count() > 0 && reply.stall_after != 0 && pos == reply.stall_after) {
                    pause(reply.stall, *stopping);
                }
            }
            // With 1,000 bytes announced and 600 available, the client sees the connection end 400
            // bytes early; returning true would make the library ask for the rest.
            if (reply.announced_length && *reply.announced_length > b.size()) return false;  // short body
            // Writes the final empty chunk, without which the client could not tell that the body
            // is complete.
            if (reply.chunked) sink.done();
            return true;
        };
        if (reply.chunked) {
            res.set_chunked_content_provider(reply.content_type.c_str(),
                                             [provider](std::size_t offset, httplib::DataSink& sink) {
                                                 return provider(offset, sink);
                                             });
        } else {
            const std::uint64_t length = reply.announced_length.value_or(shared_body->size());
            res.set_content_provider(static_cast<std::size_t>(length), reply.content_type.c_str(),
                                     [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provider(offset, sink);
                                     });
        }
    });

    // The system picks a free port, so servers in parallel tests do not collide.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about a second (500 times 2 ms) for the listening thread to be ready, then goes
    // on regardless.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::shared_ptr<transfer::HttpClient> loopback_client() {
    transfer::HttpClientOptions o;
    // Needed because the server without a certificate speaks plain HTTP.
    o.allow_insecure_http = true;
    o.user_agent = "test/1";
    auto client = transfer::HttpClient::create(std::move(o));
    if (!client) throw std::runtime_error(client.error().chain());
    return *client;
}

namespace {

// The function is part of the type, so the deleter holds no data and the smart pointers stay the
// size of a plain pointer.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;

// Throwing lets the smart pointers of the callers release what was made so far.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("cannot make the test certificates: ") + what);
}

// A P-256 certificate for `common_name` with the given extensions, signed by `issuer` (itself
// when null), valid from an hour ago for two days.
Certificate make_certificate(EVP_PKEY* key, const char* common_name, long serial,
                             const std::vector<std::pair<int, const char*>>& extensions, X509* issuer,
                             EVP_PKEY* issuer_key) {
    Certificate cert(X509_new());
    // The version field counts from zero: 2 means X.509 version 3, which extensions require.
    check(cert && X509_set_version(cert.get(), 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) && X509_set_pubkey(cert.get(), key),
          "certificate");
    // This name belongs to the certificate and is edited in place, so it is not freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                     -1, 0),
          "name");
    // A self-signed certificate copies its own subject as issuer, so the subject must be filled in
    // first.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    X509V3_CTX ctx;
    // The context tells the extensions where to look: "hash" uses the subject's public key, set
    // above, and "keyid" the signer's key identifier, so the CA must already carry one.
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the original is freed below.
        check(ext != nullptr && X509_add_ext(cert.get(), ext, -1), "extension");
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields and extensions. On success it
    // returns the signature's length, hence the test for more than 0.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signature");
    return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
    std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()), "PEM");
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the file is written while `bio` is still alive.
    const long size = BIO_get_mem_data(bio.get(), &data);
    write_file(path, std::string_view(data, static_cast<std::size_t>(size)));
}

}  // namespace

// Made in the process, as no shell and no openssl program can be counted on everywhere the tests run.
TestCertificates make_test_certificates(const std::filesystem::path& dir) {
    TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key", {}};
    const Key ca_key(EVP_EC_gen("P-256")), server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "keys");
    // The CA is made first as it signs the server's certificate. Serial numbers must differ
    // between certificates of one issuer: 1 here, 2 for the server.
    const Certificate ca = make_certificate(
        ca_key.get(), "Kestrum-Test-CA", 1,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
         {NID_subject_key_identifier, "hash"}},
        nullptr, nullptr);
    // Clients match the address against the subject alternative name, so it lists the IP address
    // that url() uses.
    const Certificate server = make_certificate(
        server_key.get(), "127.0.0.1", 2,
        {{NID_basic_constraints, "CA:FALSE"}, {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
         {NID_authority_key_identifier, "keyid"}},
        ca.get(), ca_key.get());
    write_pem(c.ca_cert, [&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()) == 1; });
    write_pem(c.server_cert, [&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()) == 1; });
    // No cipher is given, so the key is stored unencrypted and the server can load it without a
    // passphrase.
    write_pem(c.server_key, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    c.ca_pem = read_file(c.ca_cert);
    return c;
}

}  // namespace kestrum::test
