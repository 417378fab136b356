/*
 * Tests the updater's run(), which waits for an old launcher to end, puts a downloaded one in its
 * place and starts it. Most cases use SwaplingTest: it lays out a temporary directory, the case
 * alters files or arguments, run() is called inside the test process, and the files, the log, the
 * failure note and the marker written by a started program are checked. The cut tests instead
 * start this test program again as a child, which ends itself at a step named through the
 * environment. The last case runs the real updater program.
 */
#include "updater/swapling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/os.hpp"
#include "support/program_headers.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ended_pid;
using test::read_file;
using test::TempDir;
using test::write_file;
using Clock = std::chrono::steady_clock;

// The system's codes for the failures the tests bring about.
#ifdef _WIN32
constexpr int kDirectoryNotEmpty = ERROR_DIR_NOT_EMPTY;
constexpr int kOtherFileSystem = ERROR_NOT_SAME_DEVICE;
constexpr int kNotAProgram = ERROR_BAD_EXE_FORMAT;
#else
constexpr int kDirectoryNotEmpty = ENOTEMPTY;
constexpr int kOtherFileSystem = EXDEV;
constexpr int kNotAProgram = ENOEXEC;
#endif

constexpr std::string_view kOldLauncher = "old launcher";
// Put in the log before a run. As the log is compared whole, text left over from it, or a log that
// was not written at all, makes the check fail.
constexpr std::string_view kEarlierLog = "an earlier failure, longer than any message written here";

// The "new launcher" is the stand-in program (support/stand_in.cpp): it records where it was
// started and with how many arguments.
fs::path stand_in() { return path_from_utf8(STAND_IN_EXE); }
const std::string& new_launcher() {
    // Read once for the whole test program, because the file is a complete executable and the
    // fixture hashes it for each case.
    static const std::string bytes = read_file(stand_in());
    return bytes;
}

std::string upper(std::string s) {
    // The character goes through unsigned char because std::toupper is undefined for negative
    // values other than EOF.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

class SwaplingTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and it is destroyed after
    // them, once the destructor's body has waited for the restarted launcher.
    TempDir dir;
    fs::path current = dir / "Kestrum.exe";
    fs::path backup = dir / "Kestrum.exe.old";
    fs::path replacement = dir / "download" / "Kestrum.exe";
    fs::path log = dir / "swapling.log";
    fs::path marker = dir / "started.txt";
    // Belongs to whatever the replacement holds. A case that changes the replacement's content
    // must set this too, since command_line and the checks below read it at the time they are
    // called.
    std::string digest = sha256_hex(new_launcher());

    void SetUp() override {
        write_file(current, kOldLauncher);
        // copy_file does not create missing directories, so the download directory has to exist
        // first.
        fs::create_directories(replacement.parent_path());
        fs::copy_file(stand_in(), replacement);
        write_file(log, kEarlierLog);
    }

    // The restarted launcher has ended before its directory goes: Windows would keep both.
    ~SwaplingTest() override { EXPECT_TRUE(test::wait_until_not_running(current)); }

    // The order matters to callers: the digest's value is at index 7, and several cases overwrite
    // args[7] to pass another one.
    std::vector<std::string> command_line(std::uint32_t pid) const {
        return {"--pid", std::to_string(pid), "--current", path_to_utf8(current), "--new", path_to_utf8(replacement),
                "--sha256", digest, "--version", "2.0.0"};
    }

    // The one line a swap leaves in the log.
    std::string swapped_line(std::string_view version = "2.0.0 ") const {
        // The version carries its own trailing space, so an empty one gives "swapped in launcher
        // (SHA-256 ..." with no double space.
        return "swapped in launcher " + std::string(version) + "(SHA-256 " + digest + "): " + path_to_utf8(current);
    }

    // The timeout bounds the wait for the old process to end, not the whole run. It matters only
    // while the given pid is still running.
    Status run_updater(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s) const {
        return run(args, log, timeout);
    }

    void expect_failure(const Status& status, std::string_view message) const {
        // A failed ASSERT leaves only this helper, not the calling test, so a loop over cases goes
        // on to its next one.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().chain(), message);
        EXPECT_EQ(read_file(log), message);
    }

    // The program's bytes, compared by digest: a mismatch of megabytes would say nothing.
    static std::string digest_of(const fs::path& file) { return sha256_hex(read_file(file)); }

    // The log is left out on purpose of this check, because a refused run still replaces it with
    // its message.
    void expect_untouched() const {
        EXPECT_EQ(read_file(current), kOldLauncher);
        EXPECT_EQ(digest_of(replacement), digest);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(fs::exists(marker));
    }

    // The new content is in place, nothing else is left over, and it was started without
    // arguments in its own directory.
    void expect_installed_and_restarted(std::string_view version = "2.0.0 ") const {
        EXPECT_EQ(digest_of(current), digest);
        EXPECT_FALSE(fs::exists(replacement));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(read_file(log), swapped_line(version));
        std::string started;
        // Another process writes the marker, so it can be seen while still empty or half written.
        // Only the final newline shows that the line is whole, and the predicate keeps the text it
        // read for the checks below.
        EXPECT_TRUE(test::eventually([&] { return fs::exists(marker) && (started = read_file(marker)).ends_with('\n'); },
                                     10s))
            << "the new launcher did not start";
        // The line is the directory, a space and the argument count. Searching from the end keeps
        // a directory with spaces whole: "/tmp/a b 0" splits into "/tmp/a b" and "0".
        const auto space = started.rfind(' ');
        ASSERT_NE(space, std::string::npos) << started;
        EXPECT_EQ(started.substr(space + 1), "0\n");
        // Both sides are resolved, because the temporary directory may be reached through a link
        // and the started program may report it under its other name.
        EXPECT_EQ(fs::canonical(path_from_utf8(started.substr(0, space))), fs::canonical(dir.path())) << started;
    }
};

TEST_F(SwaplingTest, WaitsForTheOldProcessThenSwapsAndRestarts) {
    // The old launcher runs for a second in the same directory, then leaves its mark.
    test::Child old_launcher(stand_in(), {"--sleep-then-end"}, dir.path());
    const auto start = Clock::now();
    const auto status = run_updater(command_line(old_launcher.pid()));
    ASSERT_TRUE(status) << status.error().chain();
    // The clock starts only after the child does, so slightly less than its full second may be
    // left to wait. The bound of 900 ms allows for that.
    EXPECT_GE(Clock::now() - start, 900ms);
    expect_installed_and_restarted();
    EXPECT_EQ(read_file(dir / "new-started"), "waited\n");
}

TEST_F(SwaplingTest, EndedProcessIsNotWaitedForAndStaleBackupIsReplaced) {
    write_file(backup, "stale backup");
    const auto start = Clock::now();
    // The timeout of 60 s is far above the 5 s allowed below, so an updater that waited for the
    // ended process would fail on time and not pass by luck.
    const auto status = run_updater(command_line(ended_pid()), 60s);
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_LT(Clock::now() - start, 5s);
    expect_installed_and_restarted();
}

TEST_F(SwaplingTest, ArgumentsInAnyOrderWithRepeatsUnknownKeysAndLongPrefixes) {
    // Keys and values are taken in pairs. "--unknown" swallows the first "--current" as its value,
    // so the second one is the real key, and "--" is an empty key with a value. "----new" counts
    // as "--new" and, coming later, replaces the decoy. The upper-case digest and the plus sign
    // before the pid are accepted as well.
    const std::vector<std::string> args{
        "--new",     path_to_utf8(dir / "decoy.exe"),
        "--sha256",  upper(digest),
        "--",        "empty key",
        "--unknown", "--current",
        "--current", path_to_utf8(current),
        "--pid",     "+" + std::to_string(ended_pid()),
        "----new",   path_to_utf8(replacement),
    };
    const auto status = run_updater(args);
    ASSERT_TRUE(status) << status.error().chain();
    expect_installed_and_restarted("");  // a launcher that names no version
}

TEST_F(SwaplingTest, CommandLineErrors) {
    const std::string c = path_to_utf8(current);
    const std::string n = path_to_utf8(replacement);
    // A key takes the next argument whatever it looks like: in "--pid --current c" the pid's value
    // is "--current", which leaves c as a stray. Values are judged only after all arguments are
    // collected, so the last --pid decides: "1" then "x" is an error, "x" then "1" is not. Leading
    // dashes go in pairs, so "---pid" is an unknown key. What is missing is reported in the order
    // pid, current, new, sha256.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "missing --pid"},
        {{"x"}, "unexpected argument: x"},
        {{"-"}, "unexpected argument: -"},
        {{"-pid", "1"}, "unexpected argument: -pid"},
        {{"--pid", "1", "extra"}, "unexpected argument: extra"},
        {{"--pid"}, "missing value for --pid"},
        {{"----pid"}, "missing value for ----pid"},
        {{"--pid", "1", "--current"}, "missing value for --current"},
        {{"--pid", "--current", c}, "unexpected argument: " + c},
        {{"--current", c, "--new", n, "--sha256", digest}, "missing --pid"},
        {{"---pid", "1", "--current", c, "--new", n, "--sha256", digest}, "missing --pid"},
        {{"--pid", "1", "--pid", "x"}, "--pid must be an integer: invalid digit found in string"},
        {{"--pid", "x", "--pid", "1"}, "missing --current"},
        {{"--pid", "1", "--new", n, "--sha256", digest}, "missing --current"},
        {{"--pid", "1", "--current", c, "--sha256", digest}, "missing --new"},
        {{"--pid", "1", "--current", c, "--new", n}, "missing --sha256"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        // Refilled for each case, so that a message left by the case before cannot pass for this
        // one's.
        write_file(log, kEarlierLog);
        expect_failure(run_updater(args), message);
    }
    expect_untouched();
}

TEST_F(SwaplingTest, PidValues) {
    // The pid must fit 32 unsigned bits: 4294967295 passes and 4294967296 does not, while leading
    // zeros do not count towards the size. Digits are read from the left, so "99999999999x" is too
    // large before its x is reached, whereas "5x" fails on the x. One plus sign is allowed, but
    // only with a digit after it.
    const struct {
        std::string pid;
        std::string message;
    } cases[] = {
        {"", "--pid must be an integer: cannot parse integer from empty string"},
        {"-5", "--pid must be an integer: invalid digit found in string"},
        {"-0", "--pid must be an integer: invalid digit found in string"},
        {" 5", "--pid must be an integer: invalid digit found in string"},
        {"5 ", "--pid must be an integer: invalid digit found in string"},
        {"5x", "--pid must be an integer: invalid digit found in string"},
        {"+", "--pid must be an integer: invalid digit found in string"},
        {"++5", "--pid must be an integer: invalid digit found in string"},
        {"0x10", "--pid must be an integer: invalid digit found in string"},
        {"4294967296", "--pid must be an integer: number too large to fit in target type"},
        {"99999999999x", "--pid must be an integer: number too large to fit in target type"},
        // Accepted values get as far as the next check.
        {"+5", "missing --current"},
        {"0", "missing --current"},
        {"4294967295", "missing --current"},
        {"000000000004294967295", "missing --current"},
    };
    for (const auto& [pid, message] : cases) {
        SCOPED_TRACE("pid \"" + pid + "\"");
        expect_failure(run_updater({"--pid", pid}), message);
    }
}

class MissingExecutable : public SwaplingTest {
protected:
    // Each of the two missing in turn, the other in place.
    void expect_missing(const fs::path& missing) {
        const std::pair<fs::path, fs::path> cases[] = {{missing, replacement}, {current, missing}};
        for (const auto& [cur, rep] : cases) {
            SCOPED_TRACE(path_to_utf8(cur.filename()) + " / " + path_to_utf8(rep.filename()));
            // Where process 1 is running, as on Linux, this message also shows that the files are
            // checked before the wait. In the other order the run would end with a time-out.
            expect_failure(run_updater({"--pid", "1", "--current", path_to_utf8(cur), "--new", path_to_utf8(rep),
                                        "--sha256", digest}),
                           "current or replacement patcher executable is missing");
        }
        expect_untouched();
    }
};

TEST_F(MissingExecutable, AbsentFileOrDirectory) {
    expect_missing(dir / "absent.exe");
    fs::create_directory(dir / "folder.exe");
    // A directory exists but is no executable file, so it must count as missing, and it must still
    // be there afterwards.
    expect_missing(dir / "folder.exe");
    EXPECT_TRUE(fs::is_directory(dir / "folder.exe"));
}

TEST_F(MissingExecutable, DanglingLink) {
    // The link itself exists but leads nowhere, so a check that did not follow links would take it
    // for a file.
    KS_LINK_OR_SKIP(dir / "nowhere", dir / "dangling.exe");
    expect_missing(dir / "dangling.exe");
}

TEST_F(SwaplingTest, DigestMismatchChangesNothing) {
    std::string altered = digest;
    // Changes the last digit to another valid hex digit: '0' becomes '1' and anything else becomes
    // '0', so the result is sure to differ from the real digest.
    altered.back() = altered.back() == '0' ? '1' : '0';
    // Apart from a wholly different digest, these are near misses: one digit changed, one missing,
    // one too many, and none at all. Comparing only a common prefix would let some of them
    // through.
    const std::string cases[] = {sha256_hex(kOldLauncher), altered, digest.substr(0, 63), digest + "0", ""};
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected);
        auto args = command_line(ended_pid());
        args[7] = expected;
        expect_failure(run_updater(args), "replacement patcher SHA-256 mismatch");
    }
    expect_untouched();
}

TEST_F(SwaplingTest, ALauncherForAnotherSystemIsRefusedBeforeTheSwapAndTheOldOneRestarted) {
    // The old launcher is a program here: it is started again, and finds word of the refusal.
    fs::remove(current);
    // The name had to be freed first, because copy_file without options fails when the target
    // exists.
    fs::copy_file(stand_in(), current);
    const std::string old_digest = digest_of(current);
    for (const auto& c : test::not_a_launcher_cases()) {
        SCOPED_TRACE(c.what);
        // The marker of the round before would otherwise count as this round's restart.
        fs::remove(marker);
        write_file(replacement, c.bytes);
        // The digest matches the unsuitable content, so the digest check passes and the refusal
        // can come only from the check of the program itself.
        digest = sha256_hex(c.bytes);
        const std::string message = "the new launcher is not a program for this system: " + c.refusal;
        expect_failure(run_updater(command_line(ended_pid())), message);
        EXPECT_EQ(digest_of(current), old_digest);
        EXPECT_FALSE(fs::exists(backup));
        // Unlike a digest mismatch, which leaves the download where it is, this refusal removes
        // it. The note stays at its path, with the digest on the first line and the message after
        // it.
        EXPECT_FALSE(fs::exists(replacement));
        EXPECT_EQ(read_file(failure_note_path(replacement)), digest + "\n" + message);
        EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }, 10s)) << "the old launcher was not started again";
        // The restarted program must have ended before the next round starts the same file again
        // and looks for a new marker.
        EXPECT_TRUE(test::wait_until_not_running(current));
    }
}

// Once the old launcher has gone, a swap that stops before the new one is in place starts the old
// one again with word of it: the player never sees the launcher close for good.
TEST_F(SwaplingTest, EveryFailureAfterTheWaitRestartsTheOldLauncherWithANote) {
    fs::remove(current);
    fs::copy_file(stand_in(), current);
    const std::string old_digest = digest_of(current);
    std::string altered = digest;
    altered.back() = altered.back() == '0' ? '1' : '0';
    // arrange prepares the directory before the run, while the hooks act in the middle of it. Each
    // message is compared as a prefix, because the system's reason for the last failure is not the
    // same everywhere.
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string sha256;
        std::string message;
        SwapHooks hooks;
    } cases[] = {
        {"a digest that differs", [] {}, altered, "replacement patcher SHA-256 mismatch", {}},
        {"a backup name that cannot be removed", [&] { write_file(backup / "inside", "occupied"); }, digest,
         "cannot remove stale patcher backup: " + platform::os_error(kDirectoryNotEmpty).message(), {}},
        {"a backup that cannot be made", [] {}, digest, "cannot move the old patcher to backup: ",
         SwapHooks{[&](std::string_view step) {
             // The obstacle has to appear after the stale backup was removed. Placed there before
             // the run, it would trigger the earlier "cannot remove stale patcher backup" failure
             // instead.
             if (step == "stale backup removed") fs::create_directories(backup / "inside");
         }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(marker);
        // An earlier case may have left a directory with a file in it here, which a plain remove
        // would refuse. This must come before arrange, which may build the obstacle anew.
        fs::remove_all(backup);
        c.arrange();
        auto args = command_line(ended_pid());
        args[7] = c.sha256;
        const auto status = run(args, log, 10s, c.hooks);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().chain().starts_with(c.message)) << status.error().chain();
        EXPECT_EQ(read_file(log), status.error().chain());
        EXPECT_EQ(digest_of(current), old_digest);
        // The first line is the digest given on the command line, even when, as in the first case,
        // it is not that of the downloaded file.
        EXPECT_EQ(read_file(failure_note_path(replacement)), c.sha256 + "\n" + status.error().chain());
        EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }, 10s)) << "the old launcher was not started again";
        EXPECT_TRUE(test::wait_until_not_running(current));
    }
}

// The log and the note are new files: a second hard link of an outside file at their names keeps
// its content.
TEST_F(SwaplingTest, HardLinksAtTheLogAndTheNoteAreNotWrittenThrough) {
    write_file(dir / "outside", "outside");
    fs::remove(log);
    std::error_code ec;
    // The fixture's log was removed because a hard link needs a free name. A file system without
    // hard links skips the test.
    fs::create_hard_link(dir / "outside", log, ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    fs::create_hard_link(dir / "outside", failure_note_path(replacement));
    auto args = command_line(ended_pid());
    // A digest that cannot match forces a failure after the wait, so that both the log and the
    // note are written in one run.
    args[7] = sha256_hex(kOldLauncher);
    expect_failure(run_updater(args), "replacement patcher SHA-256 mismatch");
    EXPECT_EQ(read_file(failure_note_path(replacement)), args[7] + "\nreplacement patcher SHA-256 mismatch");
    EXPECT_EQ(read_file(dir / "outside"), "outside");
}

TEST_F(SwaplingTest, HostilePathsAreRefusedBeforeAnythingChanges) {
    // With this content the digest check would accept the backup as a replacement, so only the
    // comparison of paths can refuse it. Accepting it would mean deleting the replacement as a
    // stale backup.
    fs::copy_file(stand_in(), backup);  // a backup that happens to hold the new content
    // The executable named from the temporary directory.
    const std::string relative = path_to_utf8(dir.path().filename() / current.filename());
    const std::string c = path_to_utf8(current);
    // The second case spells the backup's path through "/./", so comparing the text alone is not
    // enough. The last one names a directory without being absolute; only a bare file name may be
    // relative.
    const struct {
        std::string current, replacement, message;
    } cases[] = {
        {c, path_to_utf8(backup), "--new must not be the current patcher executable or its backup"},
        {c, path_to_utf8(dir / "." / "Kestrum.exe.old"), "--new must not be the current patcher executable or its backup"},
        {c, c, "--new must not be the current patcher executable or its backup"},
        {relative, path_to_utf8(replacement), "--current must be an absolute path or a bare file name: " + relative},
    };
    const auto pid = std::to_string(ended_pid());
    for (const auto& r : cases) {
        SCOPED_TRACE(r.current + " <- " + r.replacement);
        expect_failure(run_updater({"--pid", pid, "--current", r.current, "--new", r.replacement, "--sha256", digest}),
                       r.message);
        EXPECT_EQ(read_file(current), kOldLauncher);
        EXPECT_EQ(digest_of(backup), digest);
        EXPECT_EQ(digest_of(replacement), digest);
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(SwaplingTest, OldProcessThatKeepsRunningTimesOut) {
    const auto start = Clock::now();
    // The pid is that of this test program, which is sure to be running for the whole wait. The
    // lower bound checked afterwards is 150 ms, a little under the timeout, to allow for coarse
    // timers.
    expect_failure(run_updater(command_line(platform::current_pid()), 200ms),
                   "timed out waiting for the old patcher process to exit");
    EXPECT_GE(Clock::now() - start, 150ms);
    expect_untouched();
}

TEST_F(SwaplingTest, StaleBackupThatCannotBeRemoved) {
    // A file inside makes the directory impossible to remove with a plain, non-recursive remove.
    // The updater must report that and not delete what it did not put there.
    write_file(backup / "inside", "occupied");
    expect_failure(run_updater(command_line(ended_pid())),
                   "cannot remove stale patcher backup: " + platform::os_error(kDirectoryNotEmpty).message());
    EXPECT_EQ(read_file(current), kOldLauncher);
    EXPECT_EQ(digest_of(replacement), digest);
    EXPECT_EQ(read_file(backup / "inside"), "occupied");
}

TEST_F(SwaplingTest, ReplacementOnAnotherFileSystemRestartsTheOldExecutable) {
    const auto other = test::directory_on_another_file_system(dir.path());
    if (!other) GTEST_SKIP() << "no other file system to move the replacement from";
    // Removes the other directory whichever way the test is left, as the fixture's own temporary
    // directory does not cover it.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{*other};

    // The old launcher is a program too here: it is started again, and finds word of the failure.
    fs::remove(current);
    fs::copy_file(stand_in(), current);
    replacement = *other / "Kestrum.exe";
    fs::copy_file(stand_in(), replacement);
    const std::string message =
        "cannot install the new patcher executable: " + platform::os_error(kOtherFileSystem).message();
    expect_failure(run_updater(command_line(ended_pid())), message);
    EXPECT_EQ(digest_of(current), digest);
    EXPECT_EQ(digest_of(replacement), digest);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }, 10s)) << "the old launcher was not started again";
    EXPECT_EQ(read_file(failure_note_path(replacement)), digest + "\n" + message);
}

TEST_F(SwaplingTest, AReplacementThatIsTheExecutableUnderAnotherNameIsRefused) {
    // A hard link is the executable itself; so is a link to it.
    fs::create_directories(dir / "other");
    const auto hard = dir / "other/Kestrum.exe";
    std::error_code ec;
    fs::create_hard_link(current, hard, ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    const auto link = dir / "other/link.exe";
    std::vector<fs::path> names{hard};
    if (test::make_link(current, link)) names.push_back(link);
    for (const auto& name : names) {
        replacement = name;
        // The digest is that of the old launcher, which is what these names lead to, so a digest
        // mismatch cannot be the reason for the refusal.
        digest = sha256_hex(std::string(kOldLauncher));
        expect_failure(run_updater(command_line(ended_pid())),
                       "--new must not be the current patcher executable or its backup");
        EXPECT_EQ(read_file(current), kOldLauncher) << path_to_utf8(name);
        EXPECT_FALSE(fs::exists(backup));
    }
}

// Each cut runs in a child, this test program again, told the directory and the step after which
// to end through the environment.
constexpr const char* kCutDirVariable = "KESTRUM_SWAP_CUT_DIR";
constexpr const char* kCutStepVariable = "KESTRUM_SWAP_CUT_STEP";
// May be left unset: the child then uses the digest of the download itself, which passes the
// digest check.
constexpr const char* kCutDigestVariable = "KESTRUM_SWAP_CUT_SHA256";

// Takes over the child process. Google Test calls SetUp before the first test, and it does not
// return: it ends with 0 at the named step or with 3 when that step never came, so the child runs
// none of the tests.
class CutSwapChild final : public ::testing::Environment {
public:
    void SetUp() override {
        const fs::path dir = path_from_utf8(*platform::get_env(kCutDirVariable));
        const std::string step = platform::get_env(kCutStepVariable).value_or("");
        const std::vector<std::string> args{
            "--pid",    std::to_string(ended_pid()),
            "--current", path_to_utf8(dir / "Kestrum.exe"),
            "--new",    path_to_utf8(dir / "download/Kestrum.exe"),
            "--sha256", platform::get_env(kCutDigestVariable).value_or(sha256_hex(read_file(dir / "download/Kestrum.exe")))};
        SwapHooks hooks;
        hooks.after_step = [&](std::string_view name) {
            // _Exit runs no destructors and no exit handlers, so nothing gets to tidy up and the
            // files stay as they were at that step.
            if (name == step) std::_Exit(0);
        };
        (void)run(args, dir / "swapling.log", 10s, hooks);
        std::_Exit(3);  // the cut was never reached
    }
};

// Initialised before main, as the environment has to be registered before the tests are run. The
// variable is there only for this effect. Google Test owns and deletes the registered object.
[[maybe_unused]] const bool cut_child_registered = [] {
    const bool child = platform::get_env(kCutDirVariable).has_value();
    if (child) ::testing::AddGlobalTestEnvironment(new CutSwapChild);
    return child;
}();

TEST(Swapling, CutShortAtAnyStepALauncherIsInPlace) {
    // The new launcher has a program's headers and nothing that runs: nothing is started, whatever
    // the cut.
    const std::string old_launcher(200'000, 'o'), new_launcher = test::own_program_file(std::string(300'000, 'n'));
    // These are the steps of a successful swap in order. At "backup made" a launcher must still be
    // under its own name, so the old one cannot simply have been moved away to make the backup.
    for (const char* step : {"stale backup removed", "backup made", "replaced", "backup removed"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        write_file(dir / "Kestrum.exe", old_launcher);
        write_file(dir / "Kestrum.exe.old", "a stale backup");
        write_file(dir / "download/Kestrum.exe", new_launcher);
        // The child inherits its environment when it starts, so both variables have to be set
        // before run_program is called.
        const test::EnvGuard cut_dir(kCutDirVariable, path_to_utf8(dir.path()));
        const test::EnvGuard cut_step(kCutStepVariable, step);
        const auto child = test::run_program(*platform::current_exe(), {}, dir.path());
        ASSERT_EQ(child.status, 0) << "the child was not cut: " << child.err;
        const std::string in_place = read_file(dir / "Kestrum.exe");
        // Compared as a bool with only the size printed, because a mismatch would otherwise print
        // hundreds of thousands of characters. The two contents differ in length, so the size
        // tells which one it is, or that it is neither.
        EXPECT_TRUE(in_place == old_launcher || in_place == new_launcher) << in_place.size() << " bytes";
        // The new one is in place exactly when it has left the download.
        EXPECT_EQ(in_place == new_launcher, !fs::exists(dir / "download/Kestrum.exe"));
    }
}

TEST(Swapling, CutShortAfterAnEarlyFailureTheOldLauncherIsInPlace) {
    const std::string old_launcher(200'000, 'o'), new_launcher = test::own_program_file(std::string(300'000, 'n'));
    // Both cases fail before the swap, one on the digest and one on the backup's name, and are cut
    // just after the failure note is written. The old launcher and the download must both be whole
    // at that point.
    const struct {
        const char* what;
        std::string digest;  // empty: the download's own
        bool backup_in_the_way;
    } cases[] = {
        {"a digest that differs", sha256_hex(old_launcher), false},
        {"a backup name that cannot be removed", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "Kestrum.exe", old_launcher);
        write_file(dir / "download/Kestrum.exe", new_launcher);
        if (c.backup_in_the_way) write_file(dir / "Kestrum.exe.old/inside", "occupied");
        const test::EnvGuard cut_dir(kCutDirVariable, path_to_utf8(dir.path()));
        const test::EnvGuard cut_step(kCutStepVariable, "note written");
        const test::EnvGuard cut_digest(kCutDigestVariable,
                                        c.digest.empty() ? sha256_hex(new_launcher) : c.digest);
        const auto child = test::run_program(*platform::current_exe(), {}, dir.path());
        ASSERT_EQ(child.status, 0) << "the child was not cut: " << child.err;
        EXPECT_EQ(read_file(dir / "Kestrum.exe"), old_launcher);
        EXPECT_EQ(read_file(dir / "download/Kestrum.exe"), new_launcher);
        // The note begins with the digest the child was given: the old launcher's in the first
        // case, the download's own in the second.
        EXPECT_TRUE(read_file(dir / "download/Kestrum.exe.failed").starts_with(c.digest.empty() ? sha256_hex(new_launcher) : c.digest));
    }
}

TEST_F(SwaplingTest, RestartFailureIsReportedAfterTheSwap) {
    // The swap itself succeeds in these cases and only the start fails. It is not undone: the new
    // content stays in place and the backup is gone.
    const struct {
        const char* what;
        std::string content;
        fs::perms perms;
        int code;
    } cases[] = {
        // A program's headers and nothing after them pass the check; the system refuses the rest.
        {"headers only", test::own_program_file(), fs::perms(0755), kNotAProgram},
#ifndef _WIN32
        {"no execute permission", new_launcher(), fs::perms(0644), EACCES},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has installed its replacement over the old launcher and used up the
        // download, so both files are written again.
        write_file(current, kOldLauncher);
        write_file(replacement, c.content);
        fs::permissions(replacement, c.perms);
        digest = sha256_hex(c.content);
        expect_failure(run_updater(command_line(ended_pid())),
                       "cannot restart the updated patcher: " + platform::os_error(c.code).message());
        EXPECT_EQ(digest_of(current), digest);
        EXPECT_FALSE(fs::exists(replacement));
        EXPECT_FALSE(fs::exists(backup));
    }
}

TEST(Swapling, BackupAndRestartDirectory) {
    // The last extension, whatever its case, gives way to ".exe.old": "a.tar.gz" becomes
    // "a.tar.exe.old" and "Kestrum.EXE" ends in lower case. In ".hidden" the leading dot starts no
    // extension, so the whole name is kept.
    const struct {
        fs::path current;
        fs::path backup;
    } backups[] = {
        {"/games/Kestrum.exe", "/games/Kestrum.exe.old"},
        {"/games/Kestrum.EXE", "/games/Kestrum.exe.old"},
        {"/games/launcher", "/games/launcher.exe.old"},
        {"/games/a.bin", "/games/a.exe.old"},
        {"/games/a.tar.gz", "/games/a.tar.exe.old"},
        {"/games/.hidden", "/games/.hidden.exe.old"},
        {"Kestrum.exe", "Kestrum.exe.old"},
    };
    for (const auto& [cur, expected] : backups) EXPECT_EQ(backup_path(cur), expected) << cur;

    EXPECT_EQ(restart_directory("/games/bin/Kestrum.exe").value(), fs::path("/games/bin"));
    // A bare file name has an empty parent path, which is turned into "." so that there is a
    // directory to start in.
    EXPECT_EQ(restart_directory("Kestrum.exe").value(), fs::path("."));
    // The parent_path of "/" is "/" itself and not empty, so a test for an empty parent alone
    // would let the root through.
    for (const fs::path p : {"/", ""}) {
        const auto dir = restart_directory(p);
        ASSERT_FALSE(dir) << p;
        EXPECT_EQ(dir.error().chain(), "patcher path has no parent");
    }
}

TEST(Swapling, ProgramLogsBesideItselfAndExitsWithZero) {
    TempDir dir;
    const fs::path exe = dir / "swapling.exe";
    // The program is copied into the temporary directory because it writes its log next to itself.
    fs::copy_file(path_from_utf8(SWAPLING_EXE), exe);
    // The exit status is 0 even though the argument is refused, so the status says nothing about
    // the outcome and the log has to be read for it.
    EXPECT_EQ(test::run_program(exe, {"x"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "swapling.log"), "unexpected argument: x");
}

}  // namespace
}  // namespace kestrum::updater
