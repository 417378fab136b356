#include "selfupdate/self_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "support/os.hpp"
#include "support/patch_server.hpp"
#include "support/program_headers.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

// This process's working directory for the life of a test.
class WorkingDirectory {
public:
    // saved_ is initialised before the body changes the directory, so it holds the one to go back
    // to. The working directory belongs to the whole process, so objects of this class must end in
    // the reverse order of their creation.
    explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved_); }
    // A copy would change the directory back a second time, at whatever moment it ended.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path saved_;
};

// For descriptors that must be accepted. A refusal is recorded as a failure and a default
// descriptor returned, so the caller goes on to its own checks. EXPECT is used because ASSERT can
// only return from a void function.
PatcherUpdate parse(const std::string& text) {
    auto r = parse_patcher_json(text);
    EXPECT_TRUE(r) << r.error().chain();
    return r.value_or(PatcherUpdate{});
}

TEST(PatcherJson, FormsDefaultsAndErrors) {
    const auto full = parse(R"({"current_version":"1.2.0","filename":"Kestrum.exe","files_ignore":["a.cfg"],)"
                            R"("sha256":null,"size":null,"extra":1})");
    // The null sha256 and size count as absent, and the unknown member "extra" does no harm.
    EXPECT_EQ(full.filename, "Kestrum.exe");
    EXPECT_EQ(full.files_ignore, std::vector<std::string>{"a.cfg"});
    EXPECT_FALSE(full.sha256);
    EXPECT_FALSE(full.size);
    // The array form gives the same members by position: version, filename, ignored files, digest,
    // size. The 10 in fifth place therefore has to arrive as the size.
    const auto array = parse(R"(["1.3.0","K.exe",[],")" + std::string(64, 'a') + R"(",10])");
    EXPECT_EQ(*array.size, 10u);
    EXPECT_TRUE(parse(R"({"current_version":"1.0.0","filename":"K.exe"})").files_ignore.empty());

    // In turn: no version, text after the closing brace, a repeated member, and a negative size.
    // They share one message, so the loop needs no text per case.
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
    // Build metadata counts here, though Semantic Versioning ignores it for precedence: 1.2.0+2 is
    // newer than 1.2.0. Numbers compare as numbers, so +10 beats +9 and 1.10.0 beats 1.9.0, where
    // a comparison as text would say the opposite. A build with letters ranks above a numeric one,
    // so +b beats +10.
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
    // The reason the version could not be read stays attached below the general message.
    ASSERT_NE(r.error().cause(), nullptr);
}

class SelfUpdate : public ::testing::Test {
protected:
    test::PatchServer server;
    test::TempDir launcher;
    test::TempDir elsewhere;
    // The updater starts in the launcher's working directory: this one, where the recorder that
    // stands in for it leaves its records. Left before the directories go, as Windows keeps a
    // working directory.
    test::TempDir work;
    WorkingDirectory in_work{work.path()};
    std::shared_ptr<transfer::HttpClient> http = test::loopback_client();
    Url base = *Url::parse(server.url("/patch/"));
    std::vector<core::PatchProgress> events;
    core::EventEmitter emit = [this](const core::PatchProgress& p) { events.push_back(p); };
    RunningLauncher running{elsewhere / "bin/Kestrum.exe", 4242};
    const std::string exe = test::own_program_file(std::string(300'000, 'E') + "new launcher");

    // Every updater a test started has ended before its directory goes: Windows would keep both.
    ~SelfUpdate() override {
        // A destructor's body runs before the members are destroyed, so the directories still
        // exist during the wait. The loop's exe is a path and hides the member exe, which holds
        // the update's bytes.
        for (const auto& exe : {launcher / kUpdaterName, elsewhere / "bin" / kUpdaterName, launcher / "Kestrum.exe"})
            EXPECT_TRUE(test::wait_until_not_running(exe)) << path_to_utf8(exe);
    }

    // The recorder as the updater, recording how it was started.
    static void install_updater(const fs::path& dir) { test::copy_program(path_from_utf8(RECORDER_EXE), dir / kUpdaterName); }

    // Each test that uses this calls it after its first successful start and before any second
    // one, while there is a single run to read.
    test::Run updater_run() const { return test::single_run(work.path()); }

    bool updater_started() const { return !test::done_markers(work.path()).empty(); }

    // A descriptor that matches exe, with the digest in upper case so that checking it must not
    // depend on case. Without a size, only the digest describes the download.
    PatcherUpdate published(std::optional<std::uint64_t> size) const {
        PatcherUpdate u;
        u.current_version = "1.2.0";
        u.filename = "Kestrum.exe";
        std::string upper = sha256_hex(exe);
        // toupper takes an int in the range of unsigned char, and a plain char may be negative.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        u.sha256 = upper;
        u.size = size;
        return u;
    }

    // The wall clock the update is run at, in Unix milliseconds.
    std::uint64_t now = 1'800'000'000'000;

    Result<SelfUpdateOutcome> run(const PatcherUpdate& u) {
        events.clear();
        return run_self_update(u, launcher.path(), *http, base, emit, running, now);
    }
};

TEST_F(SelfUpdate, DownloadsVerifiesAndStartsTheUpdater) {
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    install_updater(launcher.path());
    auto r = run(published(exe.size()));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->exit_for_update);
    EXPECT_FALSE(r->notice);
    const auto target = launcher / ".patcher" / "update" / "Kestrum.exe";
    EXPECT_EQ(test::read_file(target), exe);
    const auto started = updater_run();
    EXPECT_TRUE(fs::equivalent(started.exe, launcher / kUpdaterName)) << path_to_utf8(started.exe);
    EXPECT_EQ(started.args, (std::vector<std::string>{"--pid", "4242", "--current", path_to_utf8(running.executable),
                                                      "--new", path_to_utf8(target), "--sha256", *published(0).sha256,
                                                      "--version", "1.2.0"}));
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
    install_updater(elsewhere / "bin");
    ASSERT_TRUE(run(published(std::nullopt)));
    const auto started = updater_run();
    EXPECT_TRUE(fs::equivalent(started.exe, elsewhere / "bin" / kUpdaterName)) << path_to_utf8(started.exe);

    // Without an updater nothing is downloaded: it could never be put in place. The launcher goes
    // on as it is, saying so once, and tries again a day later.
    std::filesystem::remove(elsewhere / "bin" / kUpdaterName);
    std::filesystem::create_directories(launcher / kUpdaterName);  // a directory does not count
    server.clear_requests();
    auto missing = run(published(std::nullopt));
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_FALSE(missing->exit_for_update);
    EXPECT_EQ(missing->notice, "the launcher could not update itself to version 1.2.0: swapling.exe is missing next to the patcher");
    EXPECT_TRUE(server.requests().empty());
    now += kFailedUpdateRetryMillis - 1;
    auto held = run(published(std::nullopt));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->exit_for_update || held->notice);
    now += 1;
    running.executable = "Kestrum.exe";
    EXPECT_EQ(run(published(std::nullopt))->notice,
              "the launcher could not update itself to version 1.2.0: current executable has no parent");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SelfUpdate, RefusalsBeforeAnyDownload) {
    install_updater(launcher.path());
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    struct Case {
        PatcherUpdate update;
        std::string message;
    };
    // Starts from a descriptor that would be accepted and changes one member, so each refusal can
    // only come from that change.
    auto with = [&](auto change) {
        PatcherUpdate u = published(exe.size());
        change(u);
        return u;
    };
    // The digest of 63 digits is one short of the 64 a SHA-256 has. "bin/Launcher.exe" is refused
    // for naming a directory, while "../Launcher.exe" already fails as an unsafe path and so gives
    // another message. The size is one byte over the limit.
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
    EXPECT_FALSE(updater_started());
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
    const auto target = launcher / ".patcher/update/Kestrum.exe";
    for (const auto& c : cases) {
        server.script(path, {c.reply});
        auto r = run(published(c.size));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // What arrived and did not keep the promise is not left behind, runnable or not.
        if (c.message.ends_with("mismatch")) {
            EXPECT_FALSE(fs::exists(target)) << c.message;
        }
    }
    EXPECT_FALSE(updater_started());

    // Without any declared size every event shows 0 % and only the digest decides.
    server.script(path, {Reply{.body = exe, .chunked = true}});
    ASSERT_TRUE(run(published(std::nullopt)));
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.completed, 0);
    EXPECT_EQ(updater_run().args.size(), 10u);
}

TEST_F(SelfUpdate, ADownloadThatIsNotAProgramOfThisSystemIsRemovedAndNeverHandedOver) {
    install_updater(launcher.path());
    for (const auto& c : test::not_a_launcher_cases()) {
        SCOPED_TRACE(c.what);
        server.put("/patch/patcher/1.2.0/Kestrum.exe", c.bytes);
        PatcherUpdate u = published(c.bytes.size());
        u.sha256 = sha256_hex(c.bytes);  // signed as published: only its headers give it away
        auto r = run(u);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(),
                  "the launcher update is not a program for this system: reinstall the launcher: " + c.refusal);
        EXPECT_FALSE(fs::exists(launcher / ".patcher/update/Kestrum.exe"));
    }
    EXPECT_FALSE(updater_started());
}

TEST_F(SelfUpdate, TheUpdateDirectoryIsNeverALinkOut) {
    install_updater(launcher.path());
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    test::write_file(elsewhere / "outside/Kestrum.exe", "precious");
    fs::create_directories(launcher / ".patcher");
    KS_LINK_OR_SKIP(elsewhere / "outside", launcher / ".patcher/update");
    auto r = run(published(exe.size()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "refusing to follow a symbolic link or junction: " +
                                     path_to_utf8(launcher / ".patcher" / "update"));
    EXPECT_EQ(test::read_file(elsewhere / "outside/Kestrum.exe"), "precious");
    EXPECT_FALSE(updater_started());
}

// A second hard link of an outside file at the download's name would receive the new launcher and,
// swapped in, become the installed launcher: the download is a new file of its own.
TEST_F(SelfUpdate, AHardLinkAtTheDownloadsNameIsNotWrittenThrough) {
    install_updater(launcher.path());
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    test::write_file(elsewhere / "outside.exe", "precious");
    fs::create_directories(launcher / ".patcher/update");
    fs::create_hard_link(elsewhere / "outside.exe", launcher / ".patcher/update/Kestrum.exe");
    auto r = run(published(exe.size()));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->exit_for_update);
    EXPECT_EQ(test::read_file(elsewhere / "outside.exe"), "precious");
    EXPECT_EQ(test::read_file(launcher / ".patcher/update/Kestrum.exe"), exe);
    EXPECT_EQ(updater_run().args.size(), 10u);
}

TEST_F(SelfUpdate, ASwapThatFailedIsReportedOnceInsteadOfDownloadedAgain) {
    install_updater(launcher.path());
    server.put("/patch/patcher/1.2.0/Kestrum.exe", exe);
    const auto note = launcher / ".patcher/update/Kestrum.exe.failed";
    // swapling's word: the digest of this very update (in any case), then its error.
    test::write_file(note, sha256_hex(exe) + "\ncannot install the new patcher executable: Access is denied.");
    auto r = run(published(exe.size()));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(r->exit_for_update);
    EXPECT_EQ(r->notice, "the launcher could not update itself to version 1.2.0: cannot install the new "
                         "patcher executable: Access is denied.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(note));
    // Reported once: the sessions of the next day go on with this launcher, saying nothing.
    now += kFailedUpdateRetryMillis - 1;
    auto quiet = run(published(exe.size()));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->exit_for_update || quiet->notice);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(updater_started());
    // Then it is tried again.
    now += 1;
    auto again = run(published(exe.size()));
    ASSERT_TRUE(again && again->exit_for_update);
    EXPECT_EQ(updater_run().args.size(), 10u);

    // Word of another update is only removed; a newer one is tried at once.
    test::write_file(note, std::string(64, 'a') + "\nsomething else");
    server.clear_requests();
    ASSERT_TRUE(run(published(exe.size())));
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(server.requests().size(), 1u);
    test::write_file(note, sha256_hex(exe) + "\nstill refused");
    ASSERT_EQ(run(published(exe.size()))->notice, "the launcher could not update itself to version 1.2.0: still refused");
    const std::string other = test::own_program_file(std::string(1000, 'o'));
    server.put("/patch/patcher/1.3.0/Kestrum.exe", other);
    PatcherUpdate newer = published(other.size());
    newer.current_version = "1.3.0";
    newer.sha256 = sha256_hex(other);
    auto next = run(newer);
    ASSERT_TRUE(next) << next.error().chain();
    EXPECT_TRUE(next->exit_for_update);
}

// The whole hand-over with the real updater and real launchers, the stand-in program: swapling
// waits for the old launcher to end, swaps the executables, removes the backup and starts the new one.
TEST_F(SelfUpdate, RealHandOverToSwapling) {
    const auto dir = launcher.path();
    const fs::path stand_in = path_from_utf8(STAND_IN_EXE);
    fs::copy_file(path_from_utf8(SWAPLING_EXE), dir / kUpdaterName);
    fs::copy_file(stand_in, dir / "Kestrum.exe");
    // The same program with a few bytes more, which neither system's loader reads, so that the
    // new executable differs from the old one.
    const std::string next = test::read_file(stand_in) + "version 1.2.0";
    server.put("/patch/patcher/1.2.0/Kestrum.exe", next);

    // The running launcher, started from its own directory; it ends a second later.
    test::Child old(dir / "Kestrum.exe", {"--sleep-then-end"}, dir);
    PatcherUpdate u = published(next.size());
    u.sha256 = sha256_hex(next);
    auto r = run_self_update(u, dir, *http, base, emit, RunningLauncher{dir / "Kestrum.exe", old.pid()}, now);
    ASSERT_TRUE(r) << r.error().chain();

    std::string started;
    EXPECT_TRUE(test::eventually(
        [&] { return fs::exists(dir / "new-started") && (started = test::read_file(dir / "new-started")).ends_with('\n'); },
        20s))
        << "the new launcher did not start";
    EXPECT_EQ(started, "waited\n");
    EXPECT_EQ(old.wait(), 0);
    EXPECT_TRUE(test::wait_until_not_running(dir / kUpdaterName));
    EXPECT_TRUE(test::wait_until_not_running(dir / "Kestrum.exe"));
    EXPECT_EQ(sha256_hex(test::read_file(dir / "Kestrum.exe")), sha256_hex(next));
    EXPECT_FALSE(fs::exists(dir / "Kestrum.exe.old"));
    EXPECT_FALSE(fs::exists(dir / ".patcher" / "update" / "Kestrum.exe"));
    EXPECT_EQ(test::read_file(dir / "swapling.log"), "swapped in launcher 1.2.0 (SHA-256 " + sha256_hex(next) +
                                                          "): " + path_to_utf8(dir / "Kestrum.exe"));
}

}  // namespace
}  // namespace kestrum::selfupdate
