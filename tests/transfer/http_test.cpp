/*
 * Checks how download addresses are spelled, how raw header lines are read, and how fetch_document
 * behaves over real connections. The network tests script replies on a local PatchServer, fetch
 * them through a client and compare the body or the exact error text; several then read the
 * server's request record to see what was sent, or that nothing was. A fetch has three outcomes: a
 * document, a success holding no document (404), or an error chain whose top message names the
 * address asked for. Clients differ only in the options they are created with, so a test that
 * needs another timeout or root certificate makes its own.
 */
#include "transfer/http.hpp"
#include "transfer/patch_tree.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/os.hpp"
#include "support/patch_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::transfer {
namespace {

using test::PatchServer;
using test::Reply;

// Plain http is allowed by default because the test servers speak it unless given a certificate.
// The read timeout limits silence between data and the request timeout limits the whole exchange,
// so tests of stalls shorten only the first.
std::shared_ptr<HttpClient> client(bool insecure = true, std::string ca = {}, std::chrono::seconds read_timeout = std::chrono::seconds(60)) {
    HttpClientOptions o;
    o.allow_insecure_http = insecure;
    o.user_agent = "ro.kestrum.launcher/1.2.3";
    o.read_timeout = read_timeout;
    o.request_timeout = std::chrono::seconds(30);
    o.ca_bundle_pem = std::move(ca);
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c) << c.error().chain();
    return *c;
}

// For addresses the test itself writes; one that does not parse is reported with its text.
Url url(const std::string& text) {
    auto u = Url::parse(text);
    EXPECT_TRUE(u) << text;
    return *u;
}

TEST(UrlForms, DirectoriesAndFileUrls) {
    for (const char* base : {"https://h.example/patch", "https://h.example/patch/"}) {
        const Url b = url(std::string(base).ends_with("/") ? base : std::string(base) + "/");
        EXPECT_EQ(files_url(b)->path(), "/patch/files/") << base;
        EXPECT_EQ(chunks_url(b)->path(), "/patch/chunks/") << base;
    }
    // Query and fragment stay at the end; a root directory gets no double slash. The URLs built as
    // text for many files are the same.
    struct Case {
        // Ends its path in a slash, and may carry a query or fragment that has to move behind the
        // file name.
        const char* directory;
        // As a manifest spells it: a backslash separates directories too, so "data\My File#1.pak"
        // is the file "My File#1.pak" in "data".
        const char* path;
        const char* url;
    };
    // An escape already in the path is left alone: "a%25b" stays "a%25b" and does not become
    // "a%2525b". Braces, backquote, space and "#" are escaped, as a bare "#" would begin the
    // fragment; "^", brackets, "+" and "~" stay as they are. The host keeps its capitals and its
    // port.
    const Case cases[] = {
        {"https://h.example/patch/files/", "data\\My File#1.pak", "https://h.example/patch/files/data/My%20File%231.pak"},
        {"https://h.example/patch/files/", "a%25b/{x}`y^z/caf%C3%A9 [1]+~.txt",
         "https://h.example/patch/files/a%25b/%7Bx%7D%60y^z/caf%C3%A9%20[1]+~.txt"},
        {"https://h.example/patch/files/", "caf\xC3\xA9/x.bin", "https://h.example/patch/files/caf%C3%A9/x.bin"},
        {"https://h.example/files/?token=abc#frag", "data/My File#1.pak",
         "https://h.example/files/data/My%20File%231.pak?token=abc#frag"},
        {"https://H.example:8443/f/#only", "a.bin", "https://H.example:8443/f/a.bin#only"},
        {"https://h.example/", "a.bin", "https://h.example/a.bin"},
    };
    for (const auto& c : cases) {
        const Url dir = url(c.directory);
        const auto path = core::validate_relative_path(c.path);
        ASSERT_TRUE(path) << c.path;
        EXPECT_EQ(file_url(dir, *path)->str(), c.url) << c.path;
        EXPECT_EQ(*FileUrls::create(dir)->of(*path), c.url) << c.path;
    }

    // Unlike a query on the directory itself, one on the base address is gone here: "/p/?q=1"
    // leads to "/p/chunks/" plus the hash and ".json", with no "?q=1" behind it.
    EXPECT_EQ(chunk_list_url(*chunks_url(url("https://h.example/p/?q=1")), std::string(64, 'a'))->str(),
              "https://h.example/p/chunks/" + std::string(64, 'a') + ".json");

    // The segments are passed in directly, without validate_relative_path, so file_url has to
    // notice the bad one itself: the byte 0xFF occurs in no UTF-8 text.
    EXPECT_EQ(file_url(url("https://h.example/f/"), std::vector<std::string>{"ok", "bad\xFF"}).error().message(),
              "manifest path is not UTF-8");
    EXPECT_EQ(file_url(url("https://h.example/p/"), std::vector<std::string>{"patcher", "1.2.0", "Kestrum.exe"})->path(),
              "/p/patcher/1.2.0/Kestrum.exe");
}

// A code without a standard reason still gives a printable text, since fetch errors put this text
// in their message.
TEST(StatusText, StandardReasonsAndUnknownCodes) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(410), "410 Gone");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HeaderLine, StatusLinesFieldsAndTheRest) {
    using K = HeaderLine::Kind;
    const struct {
        std::string_view line;
        K kind;
        // Zero stands for no code: on lines of the other kinds, and on a status line whose code is
        // malformed. "2000" gives 0, not a 200 cut from its front.
        int status;
        std::string_view name, value;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", K::StatusLine, 206, "", ""},
        {"HTTP/2 302\r\n", K::StatusLine, 302, "", ""},
        // Only three digits make a code: anything else is no code at all.
        {"HTTP/1.1 -12\r\n", K::StatusLine, 0, "", ""},
        {"HTTP/1.1  200 OK\r\n", K::StatusLine, 0, "", ""},
        {"HTTP/1.1 2000\r\n", K::StatusLine, 0, "", ""},
        {"HTTP/1.1\r\n", K::StatusLine, 0, "", ""},
        {"\r\n", K::End, 0, "", ""},
        {"\n", K::End, 0, "", ""},
        {"Content-Range: \t bytes 0-1/2 \t\r\n", K::Field, 0, "content-range", "bytes 0-1/2"},
        {"X-Empty:\r\n", K::Field, 0, "x-empty", ""},
        {"Location:https://h.example/a:b\n", K::Field, 0, "location", "https://h.example/a:b"},
        {": no name\r\n", K::Other, 0, "", ""},
        {"no colon\r\n", K::Other, 0, "", ""},
    };
    for (const auto& c : cases) {
        const HeaderLine line = parse_header_line(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        EXPECT_EQ(line.status, c.status) << c.line;
        EXPECT_EQ(line.name, c.name) << c.line;
        EXPECT_EQ(line.value, c.value) << c.line;
    }
}

class FetchDocument : public ::testing::Test {
protected:
    PatchServer server;
    // Declared after the server, so it is released first, while the server still runs.
    std::shared_ptr<HttpClient> http = client();
};

TEST_F(FetchDocument, FoundNotFoundAndStatusErrors) {
    server.put("/doc.json", "{\"a\":1}");
    auto found = fetch_document(*http, url(server.url("/doc.json")), 1000);
    ASSERT_TRUE(found) << found.error().chain();
    // The first star opens the result, the second the document in it, which may be absent.
    EXPECT_EQ(**found, "{\"a\":1}");
    const auto req = server.requests().back();
    EXPECT_EQ(req.header("Cache-Control"), "no-cache");
    EXPECT_EQ(req.header("User-Agent"), "ro.kestrum.launcher/1.2.3");
    EXPECT_NE(req.header("Accept-Encoding").find("br"), std::string::npos);

    auto missing = fetch_document(*http, url(server.url("/missing.json")), 1000);
    ASSERT_TRUE(missing);
    // A 404 is an answer and not a failure: the result succeeds and holds no document.
    EXPECT_FALSE(*missing);
    // The server's short 404 page is read, so that the next request needs no new connection.
    ASSERT_TRUE(fetch_document(*http, url(server.url("/doc.json")), 1000));
    const auto& asked = server.requests();
    ASSERT_GE(asked.size(), 2u);
    // The same client port on both requests means that both came over one connection.
    EXPECT_EQ(asked[asked.size() - 1].client_port, asked[asked.size() - 2].client_port);

    // 410 is here to show that only 404 counts as "no document"; a file said to be gone is an
    // error like 500 or 403.
    for (int status : {410, 500, 403}) {
        server.script("/s.json", {Reply{.status = status, .body = "nope"}});
        auto r = fetch_document(*http, url(server.url("/s.json")), 1000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "server returned " + status_text(status) + " for " + server.url("/s.json"));
    }
}

// The limit is inclusive: 4096 bytes pass a limit of 4096 and fail one of 4095. A chunked reply
// announces no length, so there the excess shows only as the body is counted.
TEST_F(FetchDocument, LimitHoldsForAnnouncedAndStreamedBodies) {
    const std::string body(4096, 'x');
    for (bool chunked : {false, true}) {
        server.script("/sig", {Reply{.body = body, .chunked = chunked}});
        auto exact = fetch_document(*http, url(server.url("/sig")), 4096);
        ASSERT_TRUE(exact) << exact.error().chain();
        EXPECT_EQ((*exact)->size(), 4096u);
        auto over = fetch_document(*http, url(server.url("/sig")), 4095);
        ASSERT_FALSE(over) << "chunked=" << chunked;
        EXPECT_EQ(over.error().chain(), "response is too large: " + server.url("/sig"));
    }
    // An announced length over the limit is refused before the body is read.
    server.script("/big", {Reply{.body = std::string(10'000'000, 'b')}});
    auto big = fetch_document(*http, url(server.url("/big")), 1000);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "response is too large: " + server.url("/big"));

    // Refused when the headers arrive, not after a read timeout of silence behind them.
    server.script("/silent", {Reply{.body = "x", .stall = std::chrono::seconds(5), .announced_length = 1ull << 40}});
    // Two seconds of patience against a five-second stall: a client that waited for the body would
    // fail with the read timeout's message instead of the one expected below.
    auto quick = client(true, {}, std::chrono::seconds(2));
    auto silent = fetch_document(*quick, url(server.url("/silent")), 1000);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "response is too large: " + server.url("/silent"));
}

TEST_F(FetchDocument, CompressedBodiesAreDecodedAndLimitedByTheirDecodedSize) {
    // The test server compresses JSON for clients that accept it.
    const std::string json = "[" + std::string(100000, ' ') + "]";
    server.script("/files.json", {Reply{.body = json, .content_type = "application/json"}});
    auto r = fetch_document(*http, url(server.url("/files.json")), json.size());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(**r, json);
    // Compressed, these 100,002 bytes are far fewer on the wire, so a limit of 100,001 can only
    // fail if decoded bytes are counted. Otherwise a small reply could unpack to any size.
    EXPECT_FALSE(fetch_document(*http, url(server.url("/files.json")), json.size() - 1));
}

TEST_F(FetchDocument, TransportFailures) {
    // Nothing listens on the port of a server that is gone.
    std::string dead;
    {
        // Takes a port and gives it up at the end of the block, which leaves an address that
        // refuses connections.
        PatchServer gone;
        dead = gone.url("/doc.json");
    }
    auto refused = fetch_document(*http, url(dead), 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot connect to " + dead);
    ASSERT_NE(refused.error().cause(), nullptr);

    // A body cut short names the document, above the client's own error.
    server.script("/cut", {Reply{.body = std::string(100000, 'c'), .drop_after = 5000}});
    // The limit is ten times the body, so the failure can only come from the cut.
    auto cut = fetch_document(*http, url(server.url("/cut")), 1'000'000);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "connection interrupted while downloading " + server.url("/cut"));
    ASSERT_NE(cut.error().cause(), nullptr);
    // Exactly one cause lies below the message: the client's own error, with nothing wrapped
    // between.
    EXPECT_EQ(cut.error().cause()->cause(), nullptr);

    // http is refused unless the configuration allows it.
    server.put("/doc.json", "{}");
    auto strict = client(false);
    auto insecure = fetch_document(*strict, url(server.url("/doc.json")), 1000);
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().message(), "cannot connect to " + server.url("/doc.json"));
    // No request arrived, so the address was refused before anything was sent.
    EXPECT_EQ(server.count("/doc.json"), 0u);
}

TEST_F(FetchDocument, StalledBodyFailsOnTheReadTimeout) {
    // One second is far below the request timeout of 30, so the message tells which of the two
    // limits ended the fetch.
    auto impatient = client(true, {}, std::chrono::seconds(1));
    server.script("/slow", {Reply{.body = std::string(20000, 's'), .stall = std::chrono::milliseconds(6000), .stall_after = 1000}});
    const auto start = std::chrono::steady_clock::now();
    auto r = fetch_document(*impatient, url(server.url("/slow")), 100000);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "connection interrupted while downloading " + server.url("/slow") +
                                     ": no data received for 1 seconds (read timeout)");
    EXPECT_LT(took, std::chrono::milliseconds(4000));  // long before the stall would have ended
}

TEST_F(FetchDocument, RedirectsAreFollowedUpToTen) {
    server.put("/final.json", "done");
    // Links /r0 to /r1 and so on, the last hop leading to the document: two hops are /r0 to /r1 to
    // /final.json. A longer chain scripts the earlier addresses anew, so /r9 ends the chain of ten
    // but leads to /r10 in the chain of eleven.
    auto chain = [&](int hops) {
        for (int i = 0; i < hops; ++i) {
            const std::string next = i + 1 == hops ? "/final.json" : "/r" + std::to_string(i + 1);
            server.script("/r" + std::to_string(i), {Reply{.status = 302, .location = next}});
        }
        return fetch_document(*http, url(server.url("/r0")), 100);
    };
    auto ten = chain(10);
    ASSERT_TRUE(ten) << ten.error().chain();
    EXPECT_EQ(**ten, "done");
    auto eleven = chain(11);
    ASSERT_FALSE(eleven);
    // The error names the address first asked for, not the hop at which following stopped.
    EXPECT_EQ(eleven.error().message(), "cannot connect to " + server.url("/r0"));
}

TEST(HttpClientTls, CompiledInRootsOnlyAndNoDowngradeOnRedirect) {
    test::TempDir dir;
    const auto certs = test::make_test_certificates(dir.path());
    PatchServer tls(certs.server_cert, certs.server_key);
    PatchServer plain;
    tls.put("/doc.json", "secure");
    plain.put("/doc.json", "plain");
    tls.script("/down.json", {Reply{.status = 301, .location = plain.url("/doc.json")}});

    // Accepts the test authority but not plain http, so the redirect below fails for its target
    // and not for the certificate.
    auto trusting = client(false, certs.ca_pem);
    auto ok = fetch_document(*trusting, url(tls.url("/doc.json")), 100);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(**ok, "secure");

    auto down = fetch_document(*trusting, url(tls.url("/down.json")), 100);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "cannot connect to " + tls.url("/down.json"));
    // The plain server saw no request: the redirect was refused, not followed and then discarded.
    EXPECT_EQ(plain.count("/doc.json"), 0u);

    // The public roots do not vouch for the test authority.
    auto public_roots = client(false);
    auto untrusted = fetch_document(*public_roots, url(tls.url("/doc.json")), 100);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), "cannot connect to " + tls.url("/doc.json"));
    // Named as what it is: no network fault, and nothing that trying again mends.
    EXPECT_TRUE(untrusted.error().chain().starts_with(
        "cannot connect to " + tls.url("/doc.json") +
        ": the server's certificate is not trusted by the root certificates built into this program: "))
        << untrusted.error().chain();
}

TEST(HttpClientProxy, UpperCaseVariablesAndNoProxy) {
    PatchServer proxy;
    proxy.script("http://origin.invalid/doc.json", {Reply{.body = "via proxy"}});
    // Filled inside the block but used after it, when the guards are gone. The proxy settings must
    // therefore be taken when a client is created; reading the environment at each request would
    // make both clients behave alike.
    std::shared_ptr<HttpClient> through, direct;
    {
        // The lower-case one goes first: on Windows both names are the same variable.
        const test::EnvGuard lower("http_proxy", std::nullopt);
        const test::EnvGuard upper("HTTP_PROXY", proxy.url(""));
        through = client();
        const test::EnvGuard no_proxy("NO_PROXY", "origin.invalid");
        direct = client();
    }

    auto r = fetch_document(*through, url("http://origin.invalid/doc.json"), 100);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A proxy is sent the whole address as the target, not just the path, so the origin's host
    // appears in it.
    EXPECT_NE(proxy.requests()[0].target.find("origin.invalid"), std::string::npos);

    auto d = fetch_document(*direct, url("http://origin.invalid/doc.json"), 100);
    EXPECT_FALSE(d);  // .invalid never resolves, and the proxy is bypassed
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClient, BuildFromConfigurationAndRefuseBadUserAgent) {
    config::PatcherConfig c;
    c.app_identifier = "ro.kestrum.launcher";
    c.launcher_version = "2.0.0-rc.1";
    c.allow_insecure_http = true;
    auto built = build_http_client(c);
    ASSERT_TRUE(built);
    // The user agent is the app identifier and the launcher version joined by a slash, with a
    // pre-release suffix kept.
    EXPECT_EQ((*built)->options().user_agent, "ro.kestrum.launcher/2.0.0-rc.1");
    EXPECT_EQ((*built)->options().connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ((*built)->options().request_timeout, std::chrono::seconds(1800));

    HttpClientOptions bad;
    // The line break would end the User-Agent header and start another one, so creating the client
    // has to fail before any request can carry it.
    bad.user_agent = "a\r\nX-Injected: 1";
    auto refused = HttpClient::create(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot initialize the HTTP client");
}

TEST(HttpClient, OneClientServesManyThreads) {
    PatchServer server;
    // Each file has its own length, 1000 to 1007 bytes, so a reply delivered to the wrong thread
    // shows in its size.
    for (int i = 0; i < 8; ++i) server.put("/f" + std::to_string(i), std::string(1000 + i, 'a'));
    auto http = client();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each thread starts at a different file and wraps around: thread 5 in round 4
                // asks for /f1 and expects 1001 bytes.
                auto r = fetch_document(*http, url(server.url("/f" + std::to_string((t + i) % 8))), 10000);
                if (r && *r && (*r)->size() == 1000u + static_cast<unsigned>((t + i) % 8)) ++ok;
            }
        });
    }
    // All threads must have ended before the counter and the server's record of requests are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 80);
    // Connections are kept and reused: at most one per request in flight at once.
    std::set<int> connections;
    for (const auto& r : server.requests()) connections.insert(r.client_port);
    EXPECT_LE(connections.size(), 8u);
}

}  // namespace
}  // namespace kestrum::transfer
