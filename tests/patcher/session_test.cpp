/*
 * Drives run_patch_session end to end against a loopback test server and a temporary launcher
 * directory, then judges it by the returned result, the progress events, the log, the requests the
 * server saw and the files left on disk. A typical test publishes a signed release, runs a session
 * and often publishes a second release with a later signing time before running again, so what
 * .patcher and client hold carries over from one session to the next. The crash tests start this
 * same executable as a child that runs one session and exits without reaching a test. The last
 * test needs no server and checks how SessionEnvWrapper forwards calls.
 */
#include "patcher/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "patcher/session_env_support.hpp"
#include "patcher/transaction_support.hpp"
#include "platform/fs.hpp"
#include "platform/guarded_folders.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/captured_log.hpp"
#include "support/fault_ops.hpp"
#include "support/os.hpp"
#include "support/program_headers.hpp"
#include "support/programs.hpp"
#include "support/publisher.hpp"

namespace kestrum::patcher {
namespace {

using core::EventEmitter;
using core::PatchProgress;
using test::Reply;
using namespace std::chrono_literals;

// A session cut short by a crash runs in a child: this test program again, told the launcher
// directory and the configuration (whose server is the parent's test server) through the
// environment. It runs once the program is set up, before any test, and ends itself in the
// middle of the install, or runs until the parent kills it.
constexpr const char* kCrashLauncherVariable = "KESTRUM_CRASH_SESSION_LAUNCHER";
constexpr const char* kCrashConfigVariable = "KESTRUM_CRASH_SESSION_CONFIG";
constexpr const char* kCrashNoCutVariable = "KESTRUM_CRASH_SESSION_NO_CUT";
constexpr int kCrashCut = 4;  // the journal and the first replacements, then the process dies

// The exit status tells the parent how the child ended: 4 for a configuration that cannot be read,
// 3 for a session that came to its end by itself, and 0, which the crash test expects, for the cut
// made inside the file operations.
class CrashedSessionChild final : public ::testing::Environment {
public:
    explicit CrashedSessionChild(std::string launcher) : launcher_(std::move(launcher)) {}
    void SetUp() override {
        const auto config = config::load_config_text(platform::get_env(kCrashConfigVariable).value_or(""));
        if (!config) {
            std::fprintf(stderr, "child: %s\n", config.error().chain().c_str());
            std::_Exit(4);
        }
        test::FaultyFileOps ops;
        // The variable counts by its presence, not by its value. With it the cut is switched off
        // and the session goes on until the parent kills the process.
        ops.exit_after = platform::get_env(kCrashNoCutVariable) ? 0 : kCrashCut;
        SessionOptions o;
        o.launcher_exe_name = "kestrum.exe";
        o.running = selfupdate::RunningLauncher{path_from_utf8(launcher_) / "Kestrum.exe", 1};
        test::QuietSessionEnv env;
        // The cut happens only if the session's file operations go through ops. Left null, the
        // environment would hand out the system's operations and the install would run to its end.
        env.ops = &ops;
        test::CapturedLog log;
        auto r = run_patch_session([](const core::PatchProgress&) {}, *config, path_from_utf8(launcher_),
                                   test::loopback_client(), log, o, env);
        std::fprintf(stderr, "session in the child ended without the cut: %s\n",
                     r ? "success" : r.error().chain().c_str());
        // _Exit runs no destructors and need not write out buffered streams, so they are flushed
        // first.
        std::fflush(nullptr);
        std::_Exit(3);
    }

private:
    std::string launcher_;
};

// The initializer runs before main, because googletest wants global environments registered before
// the tests are started. It takes ownership of the object, so nothing here deletes it. In an
// ordinary run the variable is unset and nothing is registered. The bool itself is only a place to
// hang the initializer on.
[[maybe_unused]] const bool crash_child_registered = [] {
    const auto launcher = platform::get_env(kCrashLauncherVariable);
    if (launcher) ::testing::AddGlobalTestEnvironment(new CrashedSessionChild(*launcher));
    return launcher.has_value();
}();

// Members are built in the order of their declaration, and later ones use earlier ones: publisher
// takes server, client is a path below launcher, and config comes from publisher. Moving one above
// what it uses would read an object that does not exist yet.
class PatchSession : public ::testing::Test {
protected:
    test::PatchServer server;
    test::Publisher publisher{server};
    test::TempDir launcher;
    std::filesystem::path client = launcher / "client";
    // Held while the emitter appends to events. The tests read the vector without it, which is
    // allowed only because they do so after the session has returned.
    std::mutex events_mutex;
    std::vector<PatchProgress> events;
    test::QuietSessionEnv env;
    bool force_verify = false;
    config::PatcherConfig config = publisher.config();

    std::shared_ptr<transfer::HttpClient> http = test::loopback_client();
    test::CapturedLog captured_log;

    // Builds the options anew for each session, so a test that changes force_verify between two
    // runs gets the new value in the second.
    SessionOptions options() const {
        SessionOptions o;
        o.force_verify = force_verify;
        o.launcher_exe_name = "kestrum.exe";
        o.running = selfupdate::RunningLauncher{launcher / "Kestrum.exe", 1};
        return o;
    }

    // Runs one session in the fixture's launcher directory. Events, the hash count and the
    // recorded requests start from nothing each time, so the numbers a test reads afterwards speak
    // of the latest session alone; the captured log is not cleared here. The file operations are
    // set on each call too, so a run without an argument goes back to the system's even after a
    // run that had its own.
    Result<SessionResult> run(FileOps* ops = nullptr) {
        events.clear();
        env.hashes = 0;
        env.ops = ops;
        server.clear_requests();
        const EventEmitter emit = [this](const PatchProgress& p) {
            std::lock_guard lock(events_mutex);
            events.push_back(p);
        };
        return run_patch_session(emit, config, launcher.path(), http, captured_log, options(), env);
    }

    // Counts requests for game files and leaves out the documents and the launcher program. A
    // retry or a range request counts again, so this is a number of requests and not of files.
    std::size_t file_requests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path.starts_with("/patch/files/") ? 1 : 0;
        return n;
    }

    std::string log() const { return captured_log.text(); }
    // Needs a session that emitted something: back() on an empty vector is undefined.
    const PatchProgress& last() const { return events.back(); }
};

// The sizes are part of what is tested: 14 + 70000 + 8 + 8 gives the 70030 bytes that the log line
// and the disk space tests expect. The sound file's name mixes backslashes, capitals, a space and
// %23, so that installing it also exercises the handling of paths.
const std::map<std::string, std::string> kRelease1 = {
    {"game.exe", "game binary v1"},
    {"data/textures/stone.pak", std::string(70'000, 's')},
    {"data\\Sound Files\\music%231.ogg", "la la la"},
    {"settings.cfg", "defaults"},
};

// Three sessions on one unchanged release: the first downloads the four files, the second relies
// on the cache, and the third reads the files again because it is told to.
TEST_F(PatchSession, FreshInstallThenNothingToDoThenForcedVerify) {
    publisher.publish(kRelease1);
    auto r = run();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(r->exit_for_update);
    // The published name is data\Sound Files\music%231.ogg: backslashes have become folders and
    // %23 has become #.
    EXPECT_EQ(test::read_file(client / "data/Sound Files/music#1.ogg"), "la la la");
    EXPECT_EQ(test::read_file(client / "game.exe"), "game binary v1");
    EXPECT_EQ(file_requests(), 4u);
    EXPECT_EQ(env.hashes.load(), 0);  // nothing was present to hash

    // Events: checking first, ready (forced) last with everything counted.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().phase, "checking");
    EXPECT_EQ(events.front().action, "Checking client files...");
    EXPECT_EQ(events.front().files_total, 4u);
    EXPECT_EQ(last().phase, "ready");
    EXPECT_EQ(last().action, "Download completed");
    EXPECT_TRUE(last().can_play);
    EXPECT_EQ(last().completed, 100);
    EXPECT_EQ(last().files_processed, 4u);

    const std::string l = log();
    EXPECT_NE(l.find("[INFO] Starting patch check\n"), std::string::npos);
    EXPECT_NE(l.find("[INFO] Signed manifest OK (signed 1000): 4 files, 4 to download (70030 bytes)\n"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("[INFO] Patch completed successfully\n"), std::string::npos);
    // The manifest's signing time is stored as the lower limit for later sessions, which refuse a
    // manifest signed before it.
    EXPECT_EQ(test::read_file(launcher / ".patcher/trust.json"), R"({"files_created":1000})");
    const std::string state = test::read_file(launcher / ".patcher/state.json");
    // The cache keys its entries by the path in lower case with forward slashes and %23 decoded,
    // so different spellings of one path meet in a single entry.
    EXPECT_NE(state.find("\"data/sound files/music#1.ogg\""), std::string::npos) << state;
    for (const char* gone : {"staging", "backup", "parts", "transaction.json"}) {
        EXPECT_FALSE(std::filesystem::exists(launcher / ".patcher" / gone)) << gone;
    }

    // An immediate re-run trusts the cache: nothing hashed, nothing downloaded, and the cache,
    // which would not change, is not written again.
    const auto state_path = launcher / ".patcher/state.json";
    // A fixed time far in the past makes a rewrite visible even if both sessions fall within one
    // tick of the file system's clock. The stamp is read back instead of being compared with the
    // number set, so both sides have the precision the file system keeps.
    test::set_modified_time(state_path, 1'000'000'000, 0);
    const auto stamped = platform::file_info(state_path, platform::Follow::No)->modified;
    ASSERT_TRUE(run());
    EXPECT_EQ(env.hashes.load(), 0);
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_NE(log().find("4 files, 0 to download (0 bytes)"), std::string::npos);
    EXPECT_EQ(platform::file_info(state_path, platform::Follow::No)->modified, stamped);

    // forceVerify hashes every present file, and records what it found.
    force_verify = true;
    ASSERT_TRUE(run());
    EXPECT_EQ(env.hashes.load(), 4);
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_NE(std::filesystem::last_write_time(state_path), std::filesystem::file_time_type{});
}

// The second release puts several cases into one session: new content of the same size, a file to
// delete, a delete for a file that is not there, and a local edit covered by the ignore list.
TEST_F(PatchSession, ChangedFilesDeletesAndTheIgnoreList) {
    auto files = kRelease1;
    files["old/unused.bin"] = "retire me";
    publisher.publish(files);
    ASSERT_TRUE(run());
    // The edit differs from the published content in size as well, so the change shows without
    // hashing, and it takes the ignore list to keep the file from being replaced.
    test::write_file(client / "settings.cfg", "the player's own settings, longer than the defaults");

    publisher.created = 1001;
    files.erase("old/unused.bin");
    files["game.exe"] = "game binary v2";
    // The second entry names a file that was never installed. A delete with nothing to remove must
    // count as done and not fail the session.
    publisher.publish(files, {"old/unused.bin", "never-existed.bin"});
    // The capital in Settings.cfg is deliberate: the manifest has settings.cfg, so the entry works
    // only if the ignore list is compared without regard to case.
    publisher.put_signed("patcher.json", "patcher",
                         R"({"current_version":"1.0.0","filename":"Kestrum.exe","files_ignore":["Settings.cfg"]})");
    ASSERT_TRUE(run());
    EXPECT_EQ(test::read_file(client / "game.exe"), "game binary v2");
    EXPECT_FALSE(std::filesystem::exists(client / "old/unused.bin"));
    EXPECT_EQ(test::read_file(client / "settings.cfg"), "the player's own settings, longer than the defaults");
    EXPECT_EQ(file_requests(), 1u);
    // game.exe kept its size, but the cache knows it is still release 1's: not read again.
    EXPECT_EQ(env.hashes.load(), 0);
    EXPECT_EQ(test::read_file(launcher / ".patcher/trust.json"), R"({"files_created":1001})");
    // The edited file must stay out of the cache, which would otherwise vouch for content that the
    // release does not have.
    EXPECT_EQ(test::read_file(launcher / ".patcher/state.json").find("settings.cfg"), std::string::npos);

    // An ignored file that is missing is downloaded like any other.
    std::filesystem::remove(client / "settings.cfg");
    ASSERT_TRUE(run());
    EXPECT_EQ(test::read_file(client / "settings.cfg"), "defaults");
}

TEST_F(PatchSession, OneSessionAtATimePerLauncherDirectory) {
    publisher.publish(kRelease1);
    // No session has run yet, so the folder for the lock file has to be made by hand.
    std::filesystem::create_directories(launcher / ".patcher");
    {
        // Both the result and the value inside it are tested, since the call can succeed without
        // getting the lock. The lock lives until the end of this block; the session inside must
        // find it taken, and the one after the block must find it free.
        auto held = platform::FileLock::try_acquire(launcher / ".patcher/session.lock");
        ASSERT_TRUE(held && *held);
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(), "another patch session is already running for " + launcher.path().string());
        EXPECT_EQ(file_requests(), 0u);
        EXPECT_FALSE(std::filesystem::exists(client / "game.exe"));
    }
    auto r = run();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(test::read_file(client / "game.exe"), "game binary v1");
}

// A manifest signed at the stored time has to pass, or a second session on an unchanged release
// would fail. Only an earlier time is a rollback: 1000 against a stored 1000 goes on, while 999
// against 1000 stops and leaves the stored time as it was.
TEST_F(PatchSession, RollbackRefusedEqualTimeAccepted) {
    publisher.created = 1000;
    publisher.publish(kRelease1);
    test::write_file(launcher / ".patcher/trust.json", R"({"files_created":1000})");
    ASSERT_TRUE(run());

    publisher.created = 999;
    publisher.put_signed("files.json", "files", "this is not even JSON");  // refused before parsing
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "the patch server offers an older manifest than the one already installed (signed 999 < 1000); "
              "refusing a possible rollback");
    EXPECT_EQ(test::read_file(launcher / ".patcher/trust.json"), R"({"files_created":1000})");
}

// With nothing to download the session must still go through its last steps: the deletes, the
// cache and the stored signing time. The progress has to reach 100 although the total is 0, so it
// cannot come from a plain division by the number of files.
TEST_F(PatchSession, EmptyManifestStillInstallsDeletesAndSavesState) {
    test::write_file(client / "leftover.bin", "x");
    publisher.publish({}, {"leftover.bin"});
    auto r = run();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(std::filesystem::exists(client / "leftover.bin"));
    EXPECT_EQ(events.front().files_total, 0u);
    EXPECT_EQ(last().phase, "ready");
    EXPECT_EQ(last().completed, 100);
    EXPECT_EQ(test::read_file(launcher / ".patcher/state.json"), R"({"schema":1,"files":{}})");
    EXPECT_TRUE(std::filesystem::exists(launcher / ".patcher/trust.json"));
}

#ifndef _WIN32
TEST_F(PatchSession, AFolderThatCannotBeWrittenIsSaidAsSuch) {
    // A read-only medium: a small file system of its own, mounted read-only once the client is on it.
    const auto mount_point = launcher / "medium";
    std::filesystem::create_directories(mount_point);
    const std::string where = path_to_utf8(mount_point);
    // A mount is used because clearing the write permission would not stop root, whom permission
    // bits do not hold back; a read-only mount refuses root as well.
    if (std::system(("mount -t tmpfs -o size=4m tmpfs '" + where + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a file system here (needs root)";
    }
    // Created only once the mount has succeeded. Its destructor runs even when an ASSERT leaves
    // the test early, and it does so before the fixture deletes the launcher directory that holds
    // the mount point.
    struct Unmount {
        std::string where;
        ~Unmount() { (void)std::system(("umount '" + where + "'").c_str()); }
    } unmount{where};
    publisher.publish(kRelease1);
    // The sessions here are started directly, because run() is tied to the fixture's own launcher
    // directory. This first one completes the client while the medium can still be written, so the
    // next has no file to download and must still report the folder.
    ASSERT_TRUE(
        run_patch_session([](const PatchProgress&) {}, config, mount_point, http, captured_log, options(), env));
    ASSERT_EQ(std::system(("mount -o remount,ro '" + where + "'").c_str()), 0);

    auto r = run_patch_session([](const PatchProgress&) {}, config, mount_point, http, captured_log, options(), env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("the launcher's folder cannot be written: " + where +
                                              ". The game cannot be updated there, and its log (" + where +
                                              "/patcher.log) cannot be written either."))
        << r.error().chain();
    EXPECT_EQ(r.error().kind(), ErrorKind::NotWritable);
}
#endif

// Windows' ransomware protection refuses a write inside a folder it guards as plain access denied:
// the player is told what refused it and what to allow. Where nothing guards the folder, the
// refusal is said as it is.
TEST_F(PatchSession, AWriteRefusedInAGuardedFolderSaysWhatToAllow) {
    // The documents every user of a Windows machine shares, guarded by default; elsewhere a folder
    // of the same name.
#ifdef _WIN32
    const bool windows = true;
    const std::filesystem::path documents = path_from_utf8(platform::get_env("PUBLIC").value_or("C:\\Users\\Public")) / "Documents";
#else
    const bool windows = false;
    const std::filesystem::path documents = launcher / "Documents";
#endif
    // This folder can lie in a place shared by the whole machine, so the process id keeps test
    // runs going on at the same time apart.
    const auto dir = documents / ("Kestrum test " + std::to_string(platform::current_pid()));
    std::filesystem::create_directories(dir);
    struct Remove {
        std::filesystem::path dir;
        ~Remove() { (void)platform::remove_tree(dir); }
    } remove{dir};
    publisher.publish(kRelease1);
    test::FaultyFileOps ops;
    ops.fail_as = ErrorKind::NotWritable;
    // Only a rename onto something called game.exe fails, and it fails with the kind that a real
    // refusal carries, so no protection has to be switched on for the test. The text expected
    // below shows that the move into client is the one that meets it.
    ops.fail_if = [](test::FaultyFileOps::Op op, const auto&, const auto& to) {
        return op == test::FaultyFileOps::Op::Rename && to.filename() == "game.exe";
    };
    env.ops = &ops;

    const auto r = run_patch_session([](const PatchProgress&) {}, config, dir, http, captured_log, options(), env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotWritable);
    const std::string chain = r.error().chain();
    const std::string refused = "cannot install " + path_to_utf8(dir / "client" / "game.exe") + ": injected failure";
    // The original error comes last on both kinds of system. Where the folder is guarded the
    // advice stands before it, and elsewhere the chain is this text and nothing more.
    EXPECT_TRUE(chain.ends_with(refused)) << chain;
    const auto guarded = platform::guarded_folder_of(dir);
    // Ties the branch below to the platform. Without this check, a lookup that found no guarded
    // folder on Windows would quietly take the other branch and pass.
    ASSERT_EQ(guarded.has_value(), windows) << chain;
    if (guarded) {
        EXPECT_TRUE(chain.starts_with("Windows refused to let the launcher write in " + path_to_utf8(dir / "client") +
                                      ": it is inside " + path_to_utf8(documents) + ", a folder that Windows "
                                      "Security's ransomware protection (Controlled folder access) guards. Allow "
                                      "Kestrum.exe in Windows Security > "))
            << chain;
    } else {
        EXPECT_EQ(chain, refused);
    }
}

TEST_F(PatchSession, RunningClientPausesTheUpdate) {
    publisher.publish(kRelease1);
    std::filesystem::create_directories(client);
    std::filesystem::copy_file(STAND_IN_EXE, client / "game.exe");
    ASSERT_TRUE(platform::spawn_detached(client / "game.exe", {"--run-for", "30"}, client));
    // The new process may not show up in the process list at once. A session started before it
    // does would see no game and go ahead with the update.
    ASSERT_TRUE(test::eventually([&] { return platform::is_client_running(client / "game.exe").value_or(false); }));
    auto r = run();
    // Stop the stand-in game whatever happened; Windows keeps a running program's files.
    for (const auto& p : platform::list_processes().value_or(std::vector<platform::ProcessEntry>{})) {
        // Compares the files themselves and not the text of their paths, since the system may
        // report the same program under another spelling. Processes without a known path are
        // passed over.
        if (p.image_path && std::filesystem::equivalent(*p.image_path, client / "game.exe")) test::kill_process(p.pid);
    }
    EXPECT_TRUE(test::wait_until_not_running(client / "game.exe"));
    ASSERT_TRUE(r) << r.error().chain();
    // A single event together with no request at all shows that the check for a running game comes
    // before any document is asked for.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, "ready");
    EXPECT_EQ(events[0].action, "Game is already running. Updates are paused.");
    EXPECT_TRUE(events[0].can_play);
    EXPECT_EQ(events[0].completed, 100);
    EXPECT_EQ(events[0].files_total, 0u);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_NE(log().find((client / "game.exe").string() + " is running - update paused"), std::string::npos);
}

TEST_F(PatchSession, AfterADownloadFailedForGoodNoOtherStarts) {
    publisher.publish(kRelease1);
    // With one download at a time the order is certain. With more, game.exe could be asked for
    // before the texture had failed, and the counts below would depend on timing.
    config.download_concurrency = 1;
    // The value is the number of attempts with the first one included, as the count of two
    // requests below shows. The single scripted 503 answers both.
    config.download_retries = 2;
    server.script("/patch/files/data/textures/stone.pak", {Reply{.status = 503}});
    server.script("/patch/files/game.exe", {Reply{.status = 500}});
    auto r = run();
    ASSERT_FALSE(r);
    // In plan order (by path key) the texture comes before the game: once it has failed with all
    // its retries, nothing else is asked for.
    EXPECT_EQ(r.error().chain(), "server returned 503 Service Unavailable for data/textures/stone.pak");
    EXPECT_EQ(server.count("/patch/files/data/textures/stone.pak"), 2u);
    EXPECT_EQ(server.count("/patch/files/game.exe"), 0u);
    EXPECT_EQ(server.count("/patch/files/settings.cfg"), 0u);
    // The signing time is stored only when a session succeeds, so a failed one does not raise the
    // limit for later manifests.
    EXPECT_FALSE(std::filesystem::exists(launcher / ".patcher/trust.json"));
    // The sound file comes before the texture in the plan and had its turn, yet it stays out of
    // the client: installing waits until every download has succeeded.
    EXPECT_FALSE(std::filesystem::exists(client / "data/Sound Files/music#1.ogg"));  // nothing installed
}

TEST_F(PatchSession, TooLittleDiskSpaceIsSaidBeforeAnyDownload) {
    publisher.publish(kRelease1);
    std::uint64_t need = 0;
    for (const auto& [name, content] : kRelease1) need += content.size();
    // A small disk under the fixture's environment.
    struct SmallDisk final : SessionEnvWrapper {
        using SessionEnvWrapper::SessionEnvWrapper;
        std::uint64_t free_bytes = 0;
        std::vector<std::filesystem::path> asked;
        // Only the answer about free space is invented, and the folders asked about are noted. The
        // wrapper passes the other calls on to the fixture's environment.
        Result<std::uint64_t> free_space(const std::filesystem::path& dir) override {
            asked.push_back(dir);
            return free_bytes;
        }
    } small_disk(&env);
    // One byte too few: the release needs 70030 bytes and the disk offers 70029.
    small_disk.free_bytes = need - 1;
    const EventEmitter emit = [this](const PatchProgress& p) {
        std::lock_guard lock(events_mutex);
        events.push_back(p);
    };
    auto r = run_patch_session(emit, config, launcher.path(), http, captured_log, options(), small_disk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "not enough disk space for the update: it needs " + std::to_string(need) +
                                     " bytes in " + client.string() + ", where " + std::to_string(need - 1) +
                                     " bytes are free");
    EXPECT_EQ(file_requests(), 0u);
    // The question is put once in the session and names the client directory.
    EXPECT_EQ(small_disk.asked, std::vector<std::filesystem::path>{client});
    EXPECT_FALSE(std::filesystem::exists(client / "game.exe"));

    // A partial download kept from an earlier session is already stored.
    const std::string& game = kRelease1.at("game.exe");
    // A partial download is recognised by its name: the digest of the whole content, a dash, and
    // the first 16 digits of the digest of the path. Having 3 of the 14 bytes of game.exe stored
    // lowers the need from 70030 to 70027, so 70026 free bytes are still one short and 70027 are
    // enough.
    test::write_file(launcher.path() / ".patcher/parts" /
                         (sha256_hex(game) + "-" + sha256_hex(std::string("game.exe")).substr(0, 16) + ".part"),
                     game.substr(0, 3));
    small_disk.free_bytes = need - 4;
    r = run_patch_session(emit, config, launcher.path(), http, captured_log, options(), small_disk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "not enough disk space for the update: it needs " + std::to_string(need - 3) +
                                     " bytes in " + client.string() + ", where " + std::to_string(need - 4) +
                                     " bytes are free");

    // Exactly enough is enough.
    small_disk.free_bytes = need - 3;
    auto ok = run_patch_session(emit, config, launcher.path(), http, captured_log, options(), small_disk);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(test::read_file(client / "game.exe"), kRelease1.at("game.exe"));
}

// A nearly full disk whose missing space the launcher holds itself: a partial download of a file
// this release no longer wants goes before the free space is asked for, or no session would ever
// succeed and clean it up.
TEST_F(PatchSession, StalePartialsAreRemovedBeforeTheFreeSpaceIsCounted) {
    publisher.publish(kRelease1);
    std::uint64_t need = 0;
    for (const auto& [name, content] : kRelease1) need += content.size();
    const auto parts = launcher.path() / ".patcher/parts";
    const std::string stale(10'000, 's');
    // Named the way a real partial download of old.pak would be, so the session takes it for one.
    // No file of the release has this digest and path, which makes it stale.
    test::write_file(parts / (sha256_hex(stale) + "-" + sha256_hex(std::string("old.pak")).substr(0, 16) + ".part"),
                     stale);
    // A disk whose free space is what the partial downloads leave of it.
    struct FullDisk final : SessionEnvWrapper {
        using SessionEnvWrapper::SessionEnvWrapper;
        std::filesystem::path parts;
        std::uint64_t capacity = 0;
        // Looks at the folder again on each call, so deleting a partial download raises the answer
        // at once. A folder that does not exist sets ec and counts as 0 bytes used. The min keeps
        // the unsigned subtraction from wrapping round when more is used than the disk holds.
        Result<std::uint64_t> free_space(const std::filesystem::path&) override {
            std::uint64_t used = 0;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(parts, ec)) used += e.file_size();
            return capacity - std::min(capacity, used);
        }
    } disk(&env);
    disk.parts = parts;
    // The capacity is 70030 + 10000 - 1 = 80029 bytes. With the stale file in place 70029 are
    // free, one short of the need; once it is gone all 80029 are. The session can therefore pass
    // only if it removes the file before it asks.
    disk.capacity = need + stale.size() - 1;
    // The empty first argument means that nobody listens to the events, which the session has to
    // accept.
    auto r = run_patch_session({}, config, launcher.path(), http, captured_log, options(), disk);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(test::read_file(client / "game.exe"), kRelease1.at("game.exe"));
    EXPECT_NE(captured_log.text().find("[INFO] Removed 1 partial download that this release no longer wants (10000 bytes)"),
              std::string::npos)
        << captured_log.text();
}

TEST_F(PatchSession, CrashDuringInstallIsRecoveredByTheNextSession) {
    publisher.publish(kRelease1);
    ASSERT_TRUE(run());
    auto release2 = kRelease1;
    // Release 2 replaces two files, adds one in a new folder, deletes one and leaves the sound
    // file alone. A cut after the first few operations thus finds some of this work done and some
    // still to do.
    release2["game.exe"] = "game binary v2";
    release2["data/textures/stone.pak"] = std::string(70'000, 't');
    release2["new/dir/extra.bin"] = "extra";
    release2.erase("settings.cfg");
    publisher.created = 1001;
    publisher.publish(release2, {"settings.cfg"});

    // The child inherits the environment, so both variables must be set before it starts. They do
    // not turn this process into a child, because crash_child_registered was computed when the
    // program was loaded.
    const test::EnvGuard dir(kCrashLauncherVariable, path_to_utf8(launcher.path()));
    const test::EnvGuard doc(kCrashConfigVariable, json::to_json(config));
    const test::TempDir scratch;
    const auto child = test::run_program(*platform::current_exe(), {}, scratch.path());
    ASSERT_EQ(child.status, 0) << "the child was not cut: " << child.err;
    // The journal left behind proves that the install had begun and had not ended. Without it, the
    // session below would say nothing about recovery.
    ASSERT_TRUE(std::filesystem::exists(launcher / ".patcher/transaction.json"));

    // run() forgets the requests the child made, so the count after it belongs to the recovering
    // session alone.
    ASSERT_TRUE(run()) << "re-run failed";
    EXPECT_EQ(file_requests(), 0u);  // every file was downloaded before the crash
    EXPECT_EQ(test::read_file(client / "game.exe"), "game binary v2");
    EXPECT_EQ(test::read_file(client / "new/dir/extra.bin"), "extra");
    EXPECT_FALSE(std::filesystem::exists(client / "settings.cfg"));
    EXPECT_FALSE(std::filesystem::exists(launcher / ".patcher/transaction.json"));
    EXPECT_EQ(test::read_file(launcher / ".patcher/trust.json"), R"({"files_created":1001})");
}

TEST_F(PatchSession, DownloadsFinishedBeforeTheSessionEndedAreNotFetchedAgain) {
    publisher.publish(kRelease1);
    config.download_concurrency = 1;  // in plan order: the two data files, game.exe, settings.cfg
    const std::string& game = kRelease1.at("game.exe");

    // Killed while the third file is on its way.
    server.script("/patch/files/game.exe", {Reply{.body = game, .stall = 3s}, Reply{.body = game}});
    {
        const test::EnvGuard dir(kCrashLauncherVariable, path_to_utf8(launcher.path()));
        const test::EnvGuard doc(kCrashConfigVariable, json::to_json(config));
        const test::EnvGuard no_cut(kCrashNoCutVariable, "1");
        const test::TempDir scratch;
        test::Child child(*platform::current_exe(), {}, scratch.path());
        // Waits up to 300 times 50 ms, nominally 15 seconds, for the child to start up, fetch the
        // documents and two files, and reach game.exe.
        for (int i = 0; i < 300 && server.count("/patch/files/game.exe") == 0; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(server.count("/patch/files/game.exe"), 1u) << "the child never asked for game.exe";
        // A slot frees when a body has arrived; its move into staging may still be on a disk worker.
        const auto staged = [&] {
            std::size_t n = 0;
            std::error_code ec;
            // The child is changing this tree while it is walked. With the error code forms, an
            // entry that vanishes ends the walk instead of throwing, and the next round counts
            // again.
            for (std::filesystem::recursive_directory_iterator it(launcher / ".patcher/staging", ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (it->is_regular_file()) ++n;
            }
            return n;
        };
        // At most 250 times 10 ms, nominally 2.5 seconds, which stays within the 3 seconds of the
        // stall. Waiting much longer would let game.exe arrive before the kill.
        for (int i = 0; i < 250 && staged() < 2; ++i) std::this_thread::sleep_for(10ms);
        test::kill_process(child.pid());
        // The child must be gone before the next session starts, since while it lives it can still
        // hold the session lock and write into staging.
        child.wait();
    }
    ASSERT_TRUE(run()) << "the session after the kill failed";
    EXPECT_NE(log().find("Found 2 files downloaded by an earlier session"), std::string::npos) << log();
    EXPECT_EQ(file_requests(), 2u);
    EXPECT_EQ(server.count("/patch/files/game.exe"), 1u);
    EXPECT_EQ(server.count("/patch/files/settings.cfg"), 1u);
    EXPECT_EQ(test::read_file(client / "data/Sound Files/music#1.ogg"), "la la la");
    EXPECT_EQ(test::read_file(client / "data/textures/stone.pak"), kRelease1.at("data/textures/stone.pak"));
    EXPECT_EQ(test::read_file(client / "game.exe"), game);
    EXPECT_EQ(test::read_file(client / "settings.cfg"), "defaults");
    // Installed downloads are not kept beyond the session that installed them.
    EXPECT_FALSE(std::filesystem::exists(launcher / ".patcher/parts"));
    EXPECT_FALSE(std::filesystem::exists(launcher / ".patcher/staging"));

    // A session that failed keeps what it downloaded; a kept download changed on the disk is
    // fetched again, never installed.
    auto release2 = kRelease1;
    release2["game.exe"] = "game binary v2";
    release2["settings.cfg"] = "new defaults";
    publisher.created = 1001;
    server.remove("/patch/files/game.exe");  // the script above
    publisher.publish(release2);
    // One attempt per file, so the first scripted 503 fails the whole session and the second reply
    // is left for the session after it. With two attempts the retry would succeed at once and
    // there would be no failed session to carry on from.
    config.download_retries = 1;
    server.script("/patch/files/settings.cfg", {Reply{.status = 503}, Reply{.body = "new defaults"}});
    ASSERT_FALSE(run());
    const auto kept = launcher / ".patcher/staging/game.exe";
    // game.exe comes before settings.cfg in the plan, and downloads run one at a time, so it was
    // staged in full by the time the session failed.
    ASSERT_EQ(test::read_file(kept), "game binary v2");
    // Same size, other bytes; written in place, as a disk error or another program would.
    test::write_file(kept, "game binary v3");
    ASSERT_TRUE(run()) << "the session after the failed one failed";
    // One request is for settings.cfg, which never arrived, and one for game.exe, whose staged
    // bytes no longer fit the digest.
    EXPECT_EQ(file_requests(), 2u);
    EXPECT_EQ(test::read_file(client / "game.exe"), "game binary v2");
    EXPECT_EQ(test::read_file(client / "settings.cfg"), "new defaults");
    EXPECT_NE(log().find("no longer matches its digest: downloading it again"), std::string::npos) << log();
}

TEST_F(PatchSession, LargeFileUpdatedThroughTheChunkedPath) {
    std::string big(3 * 1024 * 1024, '\0');
    // The bytes are computed, so each run of the test works on the same content, and they vary
    // along the file, so its parts can be told from one another.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    publisher.publish({{"game.exe", "g"}, {"data/world.pak", big}});
    ASSERT_TRUE(run());
    std::string changed = big;
    // Only the last 100000 of 3145728 bytes change, about 3 percent, and the size stays the same.
    // Nearly all of the installed file can be reused, which is what makes the chunked way worth
    // taking.
    for (std::size_t i = big.size() - 100'000; i < big.size(); ++i) changed[i] = static_cast<char>(i);
    publisher.created = 1001;
    publisher.publish({{"game.exe", "g"}, {"data/world.pak", changed}});
    ASSERT_TRUE(run());
    EXPECT_EQ(test::read_file(client / "data/world.pak"), changed);
    EXPECT_NE(log().find("[INFO] chunked update data/world.pak: reused "), std::string::npos) << log();
    bool ranged = false;
    // A Range header shows that the session asked for pieces of the file and not for the whole.
    // The requests of the first session were cleared by the second run().
    for (const auto& r : server.requests()) ranged |= !r.header("Range").empty();
    EXPECT_TRUE(ranged);
}

TEST_F(PatchSession, SelfUpdateHandsOverBeforeTheManifest) {
    publisher.publish(kRelease1);
    publisher.publish_launcher("1.1.0", test::own_program_file("new launcher"));
    test::write_file(launcher / "swapling.exe", "#!/bin/sh\ntouch \"$(dirname \"$0\")/updater-ran\"\n");
    std::filesystem::permissions(launcher / "swapling.exe", std::filesystem::perms::owner_all);
    auto r = run();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->exit_for_update);
    // The manifest was asked for with the descriptor, and never read: nothing checked or fetched.
    EXPECT_EQ(log().find("Signed manifest OK"), std::string::npos) << log();
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_FALSE(std::filesystem::exists(client / "game.exe"));
    EXPECT_EQ(events.front().phase, "updating");
    // The started program works on its own and may finish after the session has returned, so its
    // mark is waited for: up to 200 times 10 ms, nominally 2 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(launcher / "updater-ran"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(launcher / "updater-ran"));

    // With self-update off the descriptor's version is never looked at.
    config.self_update_enabled = false;
    ASSERT_TRUE(run());
    EXPECT_EQ(last().phase, "ready");
}

// A self-update that cannot succeed (no swapling, or a swap swapling reported as failed) never
// keeps the player from the game: the client is patched with this launcher, the page is told
// once, and the sessions after it go on quietly until the update is tried again.
TEST_F(PatchSession, ASelfUpdateThatCannotSucceedStillLetsThePlayerPlay) {
    publisher.publish(kRelease1);
    const std::string next = test::own_program_file("new launcher");
    publisher.publish_launcher("1.1.0", next);
    // Counts downloads of the launcher program, which lies under /patch/patcher/. The descriptor
    // /patch/patcher.json does not match this prefix.
    const auto launcher_requests = [this] {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path.starts_with("/patch/patcher/") ? 1 : 0;
        return n;
    };
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string notice;
    } cases[] = {
        {"no swapling", [] {}, "the launcher could not update itself to version 1.1.0: swapling.exe is missing next to the patcher"},
        {"a swap swapling could not make",
         [&] {
             test::write_file(launcher / "swapling.exe", "a program");
             // The first line of the report is the digest of the launcher whose swap failed, which
             // ties the failure to the version on offer. The text after it is what reappears at
             // the end of the notice.
             test::write_file(launcher / ".patcher/update/Kestrum.exe.failed",
                              sha256_hex(next) + "\ncannot install the new patcher executable: Access is denied.");
         },
         "the launcher could not update itself to version 1.1.0: cannot install the new patcher executable: Access is "
         "denied."},
    };
    // The order of the cases matters. The second one writes swapling.exe into the launcher
    // directory and the loop does not remove it, so the case without swapling has to come first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before arrange(), which may put a report below .patcher. Nothing is cleared
        // between the two sessions of a case, because the silence of the second rests on what the
        // first left behind.
        std::filesystem::remove_all(launcher / ".patcher");
        std::filesystem::remove_all(client);
        c.arrange();
        auto r = run();
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_FALSE(r->exit_for_update);
        EXPECT_EQ(test::read_file(client / "game.exe"), kRelease1.at("game.exe"));
        EXPECT_EQ(last().phase, "ready");
        EXPECT_TRUE(last().can_play);
        EXPECT_EQ(last().message, c.notice);
        EXPECT_NE(log().find("[WARN] " + c.notice), std::string::npos) << log();
        // The failure is known before the download, so the launcher program is not fetched in
        // vain.
        EXPECT_EQ(launcher_requests(), 0u);

        // Said once: the next start plays without a word, and without fetching the launcher.
        r = run();
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_FALSE(r->exit_for_update);
        EXPECT_EQ(last().phase, "ready");
        EXPECT_FALSE(last().message);
        EXPECT_EQ(launcher_requests(), 0u);
    }
}

TEST_F(PatchSession, TheDocumentsGoOutTogether) {
    publisher.publish(kRelease1, {"old.bin"});
    publisher.publish_launcher("1.0.0", "this launcher");  // a descriptor, and no newer launcher
    config.download_concurrency = 4;
    auto r = run();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(last().phase, "ready");

    std::map<std::string, int> port_of;
    // emplace keeps the first port seen for each path, so a later request for the same path does
    // not change the picture.
    for (const auto& q : server.requests()) port_of.emplace(q.path, q.client_port);
    // Over HTTP/1.1, requests in flight at once each need a connection of their own.
    const std::set<int> documents = {port_of["/patch/patcher.json"], port_of["/patch/files.json"],
                                     port_of["/patch/files.json.sig"], port_of["/patch/files_delete.json"]};
    EXPECT_EQ(documents.size(), 4u);
    // The optional documents' signatures, asked for once their documents were there, came on those.
    EXPECT_TRUE(documents.contains(port_of["/patch/patcher.json.sig"]));
    EXPECT_TRUE(documents.contains(port_of["/patch/files_delete.json.sig"]));
    // The six are patcher.json, files.json and files_delete.json, each with its signature. An
    // exact total also rules out a document being asked for twice.
    EXPECT_EQ(server.requests().size(), 6u + file_requests());
    EXPECT_EQ(file_requests(), 4u);
}

TEST_F(PatchSession, RefusedDocumentsAndPaths) {
    struct Case {
        std::function<void()> arrange;
        std::string chain_start;
    };
    // Each case is told apart by the start of the error alone, since some messages go on with
    // further detail. The capitals in Kestrum.EXE show that the launcher's own program is
    // protected whatever the case of its name.
    const Case cases[] = {
        {[&] { publisher.publish({{"Kestrum.EXE", "x"}}); }, "manifest targets a protected patcher path: Kestrum.EXE"},
        {[&] { publisher.publish({{"a.bin", "x"}}, {"a.bin"}); }, "path appears in both files.json and files_delete.json: a.bin"},
        {[&] {
             publisher.publish(kRelease1);
             publisher.put_signed("patcher.json", "patcher", R"({"current_version":"1.0.0","filename":"K.exe","files_ignore":["../x"]})");
         },
         "path contains an unsafe segment: ../x"},
        {[&] {
             publisher.publish(kRelease1);
             publisher.put_signed("patcher.json", "patcher", "[1]");
         },
         "patcher.json is not valid JSON: "},
        {[&] { server.remove("/patch/files.json"); }, "required manifest was not found: "},
    };
    for (const auto& c : cases) {
        // The descriptor and its signature stay on the server once published, so a bad one from an
        // earlier case would otherwise make the next case fail for the wrong reason.
        server.remove("/patch/patcher.json");
        server.remove("/patch/patcher.json.sig");
        c.arrange();
        auto r = run();
        ASSERT_FALSE(r) << c.chain_start;
        EXPECT_TRUE(r.error().chain().starts_with(c.chain_start)) << r.error().chain();
    }
    // A link on a file's way into the client directory stops the verification.
    server.remove("/patch/patcher.json");
    server.remove("/patch/patcher.json.sig");
    // Publishes a good release again, as the last case took files.json away.
    publisher.publish(kRelease1);
    test::TempDir outside;
    std::filesystem::create_directories(client / "data");
    // On a system where the test may not create links, the rest of this test is skipped.
    KS_LINK_OR_SKIP(outside.path(), client / "data" / "textures");
    auto linked = run();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().chain(),
              "refusing to follow a symbolic link or junction: " + path_to_utf8(client / "data" / "textures"));
    // The folder behind the link must still be empty: being refused is not enough if something was
    // written through the link first.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    ASSERT_TRUE(platform::remove_file(client / "data" / "textures"));
    test::write_file(outside / "elsewhere.exe", "elsewhere");
    // Now the link is the file itself and no longer a folder on the way to it, and it has to be
    // refused in the same manner.
    KS_LINK_OR_SKIP(outside / "elsewhere.exe", client / "game.exe");
    EXPECT_EQ(run().error().chain(), "refusing to follow a symbolic link or junction: " + path_to_utf8(client / "game.exe"));
    ASSERT_TRUE(platform::remove_file(client / "game.exe"));

    // Earlier sessions have left a real .patcher folder, which must go before a link can take its
    // place. The link leads to client, so even one that stays inside the launcher directory is
    // refused.
    ASSERT_TRUE(platform::remove_tree(launcher / ".patcher"));
    KS_LINK_OR_SKIP(launcher / "client", launcher / ".patcher");
    EXPECT_EQ(run().error().message(),
              "refusing to follow a symbolic link or junction: " + path_to_utf8(launcher / ".patcher"));
}

// A wrapper that missed a method would reach the real system under a test that meant to pretend.
TEST(SessionEnvWrapper, EveryCallReachesTheWrappedEnvironment) {
    // Notes each call with its argument and answers with values that the assertions can recognise,
    // such as 7 for the free space, so an answer from the real system would stand out.
    struct Recording final : SessionEnv {
        std::vector<std::string> calls;
        test::FaultyFileOps ops;
        void sleep(std::chrono::milliseconds d) override { calls.push_back("sleep " + std::to_string(d.count())); }
        Result<bool> is_client_running(const std::filesystem::path& p) override {
            calls.push_back("running " + path_to_utf8(p));
            return true;
        }
        Result<std::uint64_t> free_space(const std::filesystem::path& p) override {
            calls.push_back("free " + path_to_utf8(p));
            return 7;
        }
        FileOps& file_ops() override {
            calls.push_back("file ops");
            return ops;
        }
        void before_hash(const std::filesystem::path& p) override { calls.push_back("hash " + path_to_utf8(p)); }
    } inner;
    SessionEnvWrapper middle(&inner);
    // Two wrappers are nested, so each call has to pass through a wrapper that itself wraps
    // another one.
    SessionEnvWrapper outer(&middle);
    // The calls go through the base class, as a session makes them. A method that the wrapper did
    // not override would end in the base version and leave no trace in inner.
    SessionEnv& env = outer;
    env.sleep(250ms);
    EXPECT_TRUE(env.is_client_running("game.exe").value_or(false));
    EXPECT_EQ(env.free_space("client").value_or(0), 7u);
    // Compares addresses: the caller must get the very object of the innermost environment.
    EXPECT_EQ(&env.file_ops(), &inner.ops);
    env.before_hash("data.pak");
    // The whole list is compared, so a call that is dropped, repeated or given another argument
    // fails the test. The calls are written out by hand, so a method added to SessionEnv needs its
    // own line here to be covered.
    EXPECT_EQ(inner.calls, (std::vector<std::string>{"sleep 250", "running game.exe", "free client", "file ops",
                                                     "hash data.pak"}));
    // target() gives the environment directly below, not the innermost one.
    EXPECT_EQ(&outer.target(), &middle);
}

}  // namespace
}  // namespace kestrum::patcher
