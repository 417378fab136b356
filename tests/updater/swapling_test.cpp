#include "updater/swapling.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "platform/error.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;
using Clock = std::chrono::steady_clock;

// The "new launcher": records where it was started and with how many arguments.
constexpr std::string_view kRelaunchScript = "#!/bin/sh\necho \"$(pwd -P) $#\" > started.txt\n";
constexpr std::string_view kOldLauncher = "old launcher";
constexpr std::string_view kEarlierLog = "an earlier failure, longer than any message written here";

// A child process of the test, reaped by the test.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        if (::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() { reap(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The id of a process that has ended and been reaped.
std::uint32_t gone_pid() {
    Child child({"/bin/true"});
    const auto pid = child.pid();
    child.reap();
    return pid;
}

std::string upper(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

class SwaplingTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path current = dir / "Kestrum.exe";
    fs::path backup = dir / "Kestrum.exe.old";
    fs::path replacement = dir / "download" / "Kestrum.exe";
    fs::path log = dir / "swapling.log";
    fs::path marker = dir / "started.txt";
    std::string digest = sha256_hex(kRelaunchScript);

    void SetUp() override {
        write_file(current, kOldLauncher);
        write_file(replacement, kRelaunchScript);
        fs::permissions(replacement, fs::perms(0755));
        write_file(log, kEarlierLog);
    }

    std::vector<std::string> command_line(std::uint32_t pid) const {
        return {"--pid", std::to_string(pid), "--current", current.string(), "--new", replacement.string(),
                "--sha256", digest};
    }

    Status run_updater(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s) const {
        return run(args, log, timeout);
    }

    void expect_failure(const Status& status, std::string_view message) const {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().chain(), message);
        EXPECT_EQ(read_file(log), message);
    }

    void expect_untouched() const {
        EXPECT_EQ(read_file(current), kOldLauncher);
        EXPECT_EQ(read_file(replacement), kRelaunchScript);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(fs::exists(marker));
    }

    // The new content is in place, nothing else is left over, and it was started without
    // arguments in its own directory.
    void expect_installed_and_restarted() const {
        EXPECT_EQ(read_file(current), kRelaunchScript);
        EXPECT_FALSE(fs::exists(replacement));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(read_file(log), kEarlierLog);
        const auto deadline = Clock::now() + 5s;
        std::string started;
        while (Clock::now() < deadline) {
            if (fs::exists(marker) && (started = read_file(marker)).ends_with('\n')) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(started, fs::canonical(dir.path()).string() + " 0\n");
    }
};

TEST_F(SwaplingTest, WaitsForTheOldProcessThenSwapsAndRestarts) {
    Child old_launcher({"/bin/sleep", "0.5"});
    const auto start = Clock::now();
    const auto status = run_updater(command_line(old_launcher.pid()));
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_GE(Clock::now() - start, 400ms);
    expect_installed_and_restarted();
}

TEST_F(SwaplingTest, EndedProcessIsNotWaitedForAndStaleBackupIsReplaced) {
    write_file(backup, "stale backup");
    const auto start = Clock::now();
    const auto status = run_updater(command_line(gone_pid()), 60s);
    ASSERT_TRUE(status) << status.error().chain();
    EXPECT_LT(Clock::now() - start, 5s);
    expect_installed_and_restarted();
}

TEST_F(SwaplingTest, ArgumentsInAnyOrderWithRepeatsUnknownKeysAndLongPrefixes) {
    const std::vector<std::string> args{
        "--new",     (dir / "decoy.exe").string(),
        "--sha256",  upper(digest),
        "--",        "empty key",
        "--unknown", "--current",
        "--current", current.string(),
        "--pid",     "+" + std::to_string(gone_pid()),
        "----new",   replacement.string(),
    };
    const auto status = run_updater(args);
    ASSERT_TRUE(status) << status.error().chain();
    expect_installed_and_restarted();
}

TEST_F(SwaplingTest, CommandLineErrors) {
    const std::string c = current.string();
    const std::string n = replacement.string();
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
        write_file(log, kEarlierLog);
        expect_failure(run_updater(args), message);
    }
    expect_untouched();
}

TEST_F(SwaplingTest, PidValues) {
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

TEST_F(SwaplingTest, MissingExecutables) {
    const fs::path absent = dir / "absent.exe";
    const fs::path folder = dir / "folder.exe";
    const fs::path dangling = dir / "dangling.exe";
    fs::create_directory(folder);
    fs::create_symlink(dir / "nowhere", dangling);
    const struct {
        fs::path current;
        fs::path replacement;
    } cases[] = {
        {absent, replacement}, {folder, replacement}, {dangling, replacement},
        {current, absent},     {current, folder},     {current, dangling},
    };
    for (const auto& [cur, rep] : cases) {
        SCOPED_TRACE(cur.filename().string() + " / " + rep.filename().string());
        expect_failure(run_updater({"--pid", "1", "--current", cur.string(), "--new", rep.string(), "--sha256", digest}),
                       "current or replacement patcher executable is missing");
    }
    expect_untouched();
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(SwaplingTest, DigestMismatchChangesNothing) {
    std::string altered = digest;
    altered.back() = altered.back() == '0' ? '1' : '0';
    const std::string cases[] = {sha256_hex(kOldLauncher), altered, digest.substr(0, 63), digest + "0", ""};
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected);
        auto args = command_line(gone_pid());
        args.back() = expected;
        expect_failure(run_updater(args), "replacement patcher SHA-256 mismatch");
    }
    expect_untouched();
}

TEST_F(SwaplingTest, HostilePathsAreRefusedBeforeAnythingChanges) {
    write_file(backup, kRelaunchScript);  // a backup that happens to hold the new content
    const auto relative = fs::relative(current, fs::current_path());
    const struct {
        std::string current, replacement, message;
    } cases[] = {
        {current.string(), backup.string(), "--new must not be the current patcher executable or its backup"},
        {current.string(), (dir / "." / "Kestrum.exe.old").string(),
         "--new must not be the current patcher executable or its backup"},
        {current.string(), current.string(), "--new must not be the current patcher executable or its backup"},
        {relative.string(), replacement.string(),
         "--current must be an absolute path or a bare file name: " + relative.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current + " <- " + c.replacement);
        expect_failure(run_updater({"--pid", std::to_string(gone_pid()), "--current", c.current, "--new", c.replacement,
                                    "--sha256", sha256_hex(kRelaunchScript)}),
                       c.message);
        EXPECT_EQ(read_file(current), kOldLauncher);
        EXPECT_EQ(read_file(backup), kRelaunchScript);
        EXPECT_EQ(read_file(replacement), kRelaunchScript);
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(SwaplingTest, OldProcessThatKeepsRunningTimesOut) {
    const auto start = Clock::now();
    expect_failure(run_updater(command_line(static_cast<std::uint32_t>(::getpid())), 200ms),
                   "timed out waiting for the old patcher process to exit");
    EXPECT_GE(Clock::now() - start, 150ms);
    expect_untouched();
}

TEST_F(SwaplingTest, StaleBackupThatCannotBeRemoved) {
    write_file(backup / "inside", "occupied");
    expect_failure(run_updater(command_line(gone_pid())),
                   "cannot remove stale patcher backup: " + platform::os_error(ENOTEMPTY).message());
    EXPECT_EQ(read_file(current), kOldLauncher);
    EXPECT_EQ(read_file(replacement), kRelaunchScript);
    EXPECT_EQ(read_file(backup / "inside"), "occupied");
}

TEST_F(SwaplingTest, ReplacementOnAnotherFileSystemRestoresTheOldExecutable) {
    std::string shm_template = "/dev/shm/kestrum-test-XXXXXX";
    if (::mkdtemp(shm_template.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path shm = shm_template;
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{shm};
    struct stat a {}, b {};
    if (::stat(dir.path().c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "the temporary directory and /dev/shm share a file system";

    replacement = shm / "Kestrum.exe";
    write_file(replacement, kRelaunchScript);
    expect_failure(run_updater(command_line(gone_pid())),
                   "cannot install the new patcher executable: " + platform::os_error(EXDEV).message());
    expect_untouched();
}

TEST_F(SwaplingTest, RestartFailureIsReportedAfterTheSwap) {
    fs::permissions(replacement, fs::perms(0644));
    expect_failure(run_updater(command_line(gone_pid())),
                   "cannot restart the updated patcher: " + platform::os_error(EACCES).message());
    EXPECT_EQ(read_file(current), kRelaunchScript);
    EXPECT_FALSE(fs::exists(replacement));
    EXPECT_FALSE(fs::exists(backup));
}

TEST(Swapling, BackupAndRestartDirectory) {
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
    EXPECT_EQ(restart_directory("Kestrum.exe").value(), fs::path("."));
    for (const fs::path p : {"/", ""}) {
        const auto dir = restart_directory(p);
        ASSERT_FALSE(dir) << p;
        EXPECT_EQ(dir.error().chain(), "patcher path has no parent");
    }
}

TEST(Swapling, ProgramLogsBesideItselfAndExitsWithZero) {
    TempDir dir;
    const fs::path exe = dir / "swapling.exe";
    fs::copy_file(SWAPLING_EXE, exe);
    const int status = std::system(("'" + exe.string() + "' x").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir / "swapling.log"), "unexpected argument: x");
}

}  // namespace
}  // namespace kestrum::updater
