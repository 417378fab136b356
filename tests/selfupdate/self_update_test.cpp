#include "selfupdate/self_update.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/sha256.hpp"
#include "support/patch_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::selfupdate {
namespace {

using test::Reply;

PatcherUpdate parse(const std::string& text) {
    auto r = parse_patcher_json(text);
    EXPECT_TRUE(r) << r.error().chain();
    return r.value_or(PatcherUpdate{});
}

TEST(PatcherJson, FormsDefaultsAndErrors) {
    const auto full = parse(R"({"current_version":"1.2.0","filename":"Kestrum.exe","files_ignore":["a.cfg"],)"
                            R"("sha256":null,"size":null,"extra":1})");
    EXPECT_EQ(full.filename, "Kestrum.exe");
    EXPECT_EQ(full.files_ignore, std::vector<std::string>{"a.cfg"});
    EXPECT_FALSE(full.sha256);
    EXPECT_FALSE(full.size);
    const auto array = parse(R"(["1.3.0","K.exe",[],")" + std::string(64, 'a') + R"(",10])");
    EXPECT_EQ(*array.size, 10u);
    EXPECT_TRUE(parse(R"({"current_version":"1.0.0","filename":"K.exe"})").files_ignore.empty());

    for (const char* bad : {R"({"filename":"K.exe"})", R"({"current_version":"1","filename":"K.exe"} x)",
                            R"({"current_version":"1","current_version":"2","filename":"K.exe"})",
                            R"({"current_version":"1","filename":"K.exe","size":-1})"}) {
        auto r = parse_patcher_json(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "patcher.json is not valid JSON");
    }
}

TEST(IsNewerLauncher, OrderIncludingPreReleaseAndBuild) {
    struct Case {
        const char *published, *running;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.0", "1.2.0", false},  {"1.2.0", "1.2.0-beta", true}, {"1.2.0+2", "1.2.0", true},
        {"1.2.0", "1.2.0+2", false}, {"1.1.9", "1.2.0", false},    {"1.10.0", "1.9.0", true},
        {"1.2.0+10", "1.2.0+9", true}, {"1.2.0+b", "1.2.0+10", true},
    };
    for (const auto& c : cases) {
        PatcherUpdate u;
        u.current_version = c.published;
        EXPECT_EQ(*is_newer_launcher(u, c.running), c.newer) << c.published << " vs " << c.running;
    }
    PatcherUpdate bad;
    bad.current_version = "v1.2";
    auto r = is_newer_launcher(bad, "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "patcher.json contains an invalid current_version");
    ASSERT_NE(r.error().cause(), nullptr);
}

class SelfUpdate : public ::testing::Test {
protected:
    test::PatchServer server;
    test::TempDir launcher;
    test::TempDir elsewhere;
    std::shared_ptr<transfer::HttpClient> http = test::loopback_client();
    Url base = *Url::parse(server.url("/patch/"));
    std::vector<core::PatchProgress> events;
    core::EventEmitter emit = [this](const core::PatchProgress& p) { events.push_back(p); };
    RunningLauncher running{elsewhere / "bin/Kestrum.exe", 4242};
    const std::string exe = std::string(300'000, 'E') + "new launcher";

    // A stand-in updater that records its arguments, one per line.
    static void install_updater(const std::filesystem::path& dir) {
        test::write_file(dir / kUpdaterName, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                                                 (dir / "updater-args.txt").string() + "\"\n");
        std::filesystem::permissions(dir / kUpdaterName, std::filesystem::perms::owner_all);
    }

    static std::string wait_for(const std::filesystem::path& p) {
        for (int i = 0; i < 500 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::filesystem::exists(p) ? test::read_file(p) : "";
    }

    PatcherUpdate published(std::optional<std::uint64_t> size) const {
        PatcherUpdate u;
        u.current_version = "1.2.0";
        u.filename = "Kestrum.exe";
        std::string upper = sha256_hex(exe);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        u.sha256 = upper;
        u.size = size;
        return u;
    }

    Result<bool> run(const PatcherUpdate& u) {
        events.clear();
        return run_self_update(u, launcher.path(), *http, base, emit, running);
    }
};

TEST_F(SelfUpdate, DownloadsVerifiesAndStartsTheUpdater) {
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    install_updater(launcher.path());
    auto r = run(published(exe.size()));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
    const auto target = launcher / ".patcher/update/Kestrum.exe";
    EXPECT_EQ(test::read_file(target), exe);
    EXPECT_EQ(wait_for(launcher / "updater-args.txt"),
              "--pid\n4242\n--current\n" + running.executable.string() + "\n--new\n" + target.string() +
                  "\n--sha256\n" + *published(0).sha256 + "\n");
    EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "identity");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().phase, "updating");
    EXPECT_EQ(events.front().action, "Downloading patcher update...");
    EXPECT_EQ(events.front().current_file, "Kestrum.exe");
    EXPECT_EQ(events.front().files_total, 1u);
    EXPECT_EQ(events.back().completed, 100);
    EXPECT_EQ(events.back().file_progress, 100);
}

TEST_F(SelfUpdate, UpdaterNextToTheRunningExecutableIsTheSecondChoice) {
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    std::filesystem::create_directories(elsewhere / "bin");
    install_updater(elsewhere / "bin");
    ASSERT_TRUE(run(published(std::nullopt)));
    EXPECT_NE(wait_for(elsewhere / "bin/updater-args.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(launcher / "updater-args.txt"));

    std::filesystem::remove(elsewhere / "bin" / kUpdaterName);
    std::filesystem::create_directories(launcher / kUpdaterName);  // a directory does not count
    EXPECT_EQ(run(published(std::nullopt)).error().message(), "swapling.exe is missing next to the patcher");
    running.executable = "Kestrum.exe";
    EXPECT_EQ(run(published(std::nullopt)).error().message(), "current executable has no parent");
}

TEST_F(SelfUpdate, RefusalsBeforeAnyDownload) {
    install_updater(launcher.path());
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    struct Case {
        PatcherUpdate update;
        std::string message;
    };
    auto with = [&](auto change) {
        PatcherUpdate u = published(exe.size());
        change(u);
        return u;
    };
    const Case cases[] = {
        {with([](PatcherUpdate& u) { u.sha256.reset(); }),
         "A newer patcher is available, but patcher.json has no sha256. Unsigned self-updates are refused."},
        {with([](PatcherUpdate& u) { u.sha256 = std::string(63, 'a'); }), "invalid SHA-256 value"},
        {with([](PatcherUpdate& u) { u.filename = "bin/Launcher.exe"; }),
         "patcher update filename must not contain directories"},
        {with([](PatcherUpdate& u) { u.filename = "../Launcher.exe"; }), "path contains an unsafe segment: ../Launcher.exe"},
        {with([](PatcherUpdate& u) { u.size = MAX_PATCHER_UPDATE_BYTES + 1; }),
         "patcher update exceeds the maximum accepted size"},
    };
    for (const auto& c : cases) {
        auto r = run(c.update);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Only the size check needed the server; nothing was written.
    EXPECT_LE(server.requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(launcher / "updater-args.txt"));
}

TEST_F(SelfUpdate, DownloadFailures) {
    install_updater(launcher.path());
    const std::string path = "/patch/patcher/1.2.0/Kestrum.exe";
    struct Case {
        Reply reply;
        std::optional<std::uint64_t> size;
        std::string message;
    };
    const Case cases[] = {
        {Reply{.status = 404}, exe.size(), "server returned 404 Not Found for patcher update"},
        {Reply{.body = exe + "more", .chunked = true}, exe.size(), "patcher update is larger than declared"},
        {Reply{.body = exe.substr(0, 1000), .chunked = true}, exe.size(), "patcher update size mismatch"},
        {Reply{.body = "x" + exe.substr(1)}, exe.size(), "patcher update SHA-256 mismatch"},
        {Reply{.body = "x" + exe.substr(1)}, std::nullopt, "patcher update SHA-256 mismatch"},
        // An announced length is the declared size when the descriptor has none.
        {Reply{.body = "z", .announced_length = 600'000'000}, std::nullopt,
         "patcher update exceeds the maximum accepted size"},
    };
    for (const auto& c : cases) {
        server.script(path, {c.reply});
        auto r = run(published(c.size));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(launcher / "updater-args.txt"));

    // Without any declared size every event shows 0 % and only the digest decides.
    server.script(path, {Reply{.body = exe, .chunked = true}});
    ASSERT_TRUE(run(published(std::nullopt)));
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.completed, 0);
    EXPECT_NE(wait_for(launcher / "updater-args.txt"), "");
}

// The whole hand-over with the real updater: it waits for the old launcher to end, swaps the
// executables and starts the new one.
TEST_F(SelfUpdate, RealHandOverToSwapling) {
    const auto dir = launcher.path();
    std::filesystem::copy_file(SWAPLING_EXE, dir / kUpdaterName);
    test::write_file(dir / "Kestrum.exe", "#!/bin/sh\nsleep 1\necho gone > old-ended\n");
    std::filesystem::permissions(dir / "Kestrum.exe", std::filesystem::perms::owner_all);
    const std::string next = "#!/bin/sh\nif [ -f old-ended ]; then echo waited > new-started; else echo raced > new-started; fi\n";
    server.put("/patch/patcher/1.2.0/Kestrum.exe", next);

    // The stand-in for the running launcher, started from its own directory.
    const pid_t old = ::fork();
    if (old == 0) {
        if (::chdir(dir.c_str()) == 0) ::execl((dir / "Kestrum.exe").c_str(), "Kestrum.exe", nullptr);
        ::_exit(127);
    }
    PatcherUpdate u = published(next.size());
    u.sha256 = sha256_hex(next);
    auto r = run_self_update(u, dir, *http, base, emit, RunningLauncher{dir / "Kestrum.exe", static_cast<std::uint32_t>(old)});
    ASSERT_TRUE(r) << r.error().chain();

    EXPECT_EQ(wait_for(dir / "new-started"), "waited\n");
    ::waitpid(old, nullptr, 0);
    EXPECT_EQ(test::read_file(dir / "Kestrum.exe"), next);
    EXPECT_FALSE(std::filesystem::exists(dir / "Kestrum.exe.old"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".patcher/update/Kestrum.exe"));
    EXPECT_FALSE(std::filesystem::exists(dir / "swapling.log"));
}

}  // namespace
}  // namespace kestrum::selfupdate
