// Starting programs on Linux: native programs, scripts and Windows programs through wine, the
// shell's error codes, and running clients found through /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "support/os.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

// The environment of this process, passed on unchanged when ClientRunning::start spawns a program.
extern char** environ;

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;
using test::done_markers;
using test::EnvGuard;
using test::eventually;
using test::wait_for_runs;
using test::write_program;

// A script that writes the records of support/recorder.cpp (its working directory and arguments),
// for the cases that are about scripts and execute permissions.
constexpr std::string_view kRecorder = R"sh(#!/bin/sh
out="launch-$$"
{
  printf 'cwd=%s\n' "$(pwd -P)"
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
} > "$out.txt"
: > "$out.done"
)sh";

// The codes follow the ShellExecute convention, in which values up to 32 are failures: 2 for a
// file not found, 3 for a path not found, 5 for access denied and 11 for a bad format.
TEST(ShellOpen, MapsEachFailureToTheShellsCode) {
    test::TempDir tmp;
    fs::create_directory(tmp / "dir");
    test::write_file(tmp / "file", "");
    // A genuine native binary, so its content is recognised and only the missing execute bit can
    // refuse it.
    fs::copy_file("/bin/true", tmp / "elf-no-x");
    fs::permissions(tmp / "elf-no-x", fs::perms(0644));
    write_program(tmp / "script-no-x", kRecorder, fs::perms(0644));
    // The same content with and without the execute bit must give 11 both times: what a file holds
    // is judged before its permissions, or the second one would give 5.
    write_program(tmp / "garbage-x", "garbage");
    write_program(tmp / "garbage", "garbage", fs::perms(0644));
    // The MZ signature marks a Windows program. It has no execute bit, yet the code expected below
    // is 11 and not 5, because what is missing is wine.
    write_program(tmp / "app.exe", "MZ\x90\x00 not really", fs::perms(0644));
    write_program(tmp / "ok", kRecorder);

    // An existing but empty directory as the whole PATH, so the search fails even on a machine
    // with wine installed.
    const EnvGuard path_guard("PATH", (tmp / "dir").string());  // no wine here

    const struct {
        const char* name;
        fs::path program;
        fs::path working_dir;
        // 2 is for a program whose last component alone is missing, 3 for one whose parent is
        // missing or is a plain file. A bad working directory gives 3 as well, even with a program
        // that could run.
        int code;
    } cases[] = {
        {"missing program", tmp / "missing", tmp.path(), 2},
        {"program under a missing directory", tmp / "none/prog", tmp.path(), 3},
        {"program under a file", tmp / "file/prog", tmp.path(), 3},
        {"missing working directory", tmp / "ok", tmp / "none", 3},
        {"working directory is a file", tmp / "ok", tmp / "file", 3},
        {"directory as program", tmp / "dir", tmp.path(), 5},
        {"native program without execute permission", tmp / "elf-no-x", tmp.path(), 5},
        {"script without execute permission", tmp / "script-no-x", tmp.path(), 5},
        {"unknown content", tmp / "garbage", tmp.path(), 11},
        {"unknown content with execute permission", tmp / "garbage-x", tmp.path(), 11},
        {"Windows program without wine", tmp / "app.exe", tmp.path(), 11},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_open(c.program, "", c.working_dir), c.code) << c.name;
    // The recorder leaves a .done file in its working directory, so an empty list shows that no
    // refused call ran a script in tmp.
    EXPECT_TRUE(done_markers(tmp.path()).empty());
}

TEST(ShellOpen, StartsNativeProgramsWithSplitArgumentsInTheWorkingDirectory) {
    test::TempDir tmp;
    write_program(tmp / "bin/tool", kRecorder);
    fs::create_directory(tmp / "work");

    // A relative program is found from this process's directory, not from the working directory.
    const auto saved_cwd = fs::current_path();
    // The current directory belongs to the whole process, so it is put back straight after the
    // call, before an assertion can leave the test. The relative "work" is resolved from here too.
    fs::current_path(tmp.path());
    // Quotes group words, an empty pair is an argument of its own and a backslash keeps a quote
    // literal, so this string makes four arguments.
    const int code = shell_open("bin/tool", R"(one "two three" "" fo\"ur)", "work");
    fs::current_path(saved_cwd);

    EXPECT_GT(code, 32);
    // A code above 32 says only that the program was started; its records appear later and have to
    // be waited for.
    const auto runs = wait_for_runs(tmp / "work", 1);
    ASSERT_EQ(runs.size(), 1u);
    // The recorder prints pwd -P, which resolves symbolic links, so the expected path must be
    // canonical too.
    EXPECT_EQ(runs[0].cwd, fs::canonical(tmp / "work"));
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"one", "two three", "", R"(fo"ur)"}));
}

TEST(ShellOpen, RunsWindowsProgramsThroughWineFromPath) {
    test::TempDir tmp;
    write_program(tmp / "wine-bin/wine", kRecorder);
    write_program(tmp / "game/app.exe", "MZ\x90\x00", fs::perms(0644));
    // The first entry does not exist, so the search has to go on to the second, where the recorder
    // stands in for wine.
    const EnvGuard path_guard("PATH", (tmp / "empty").string() + ":" + (tmp / "wine-bin").string());

    EXPECT_GT(shell_open(tmp / "game/app.exe", R"(-x "a b")", tmp / "game"), 32);
    const auto runs = wait_for_runs(tmp / "game", 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cwd, fs::canonical(tmp / "game"));
    // Wine gets the program's path as its first argument and the split arguments after it.
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{(tmp / "game/app.exe").string(), "-x", "a b"}));
}

// A copy of sleep as the game client, running for the test's duration.
class ClientRunning : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the copies are dead before tmp_ goes away.
    ~ClientRunning() override {
        for (const pid_t pid : pids_) stop(pid);
    }

    // Copies sleep to the wanted path, so that the kernel reports that path as the running image.
    // The 30 seconds bound how long a copy can outlive a test run that was cut short.
    pid_t start(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms(0755));
        // The argument vector takes pointers to non-const characters, hence named strings instead
        // of literals.
        std::string program = exe.string(), seconds = "30";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        pids_.push_back(pid);
        return pid;
    }

    // SIGKILL cannot be caught, and waitpid returns once the child has ended and been reaped, so
    // no zombie stays behind in /proc.
    static void stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    test::TempDir tmp_;
    // Children still to be killed. A test that stops one itself must erase it here, or the
    // destructor would signal a pid the kernel may have reused.
    std::vector<pid_t> pids_;
};

TEST_F(ClientRunning, MatchesTheRunningImageByCanonicalPathIgnoringAsciiCase) {
    const fs::path exe = tmp_ / "game/gameclient.exe";
    start(exe);
    // An error counts as not running yet and is tried again.
    ASSERT_TRUE(eventually([&] { return is_client_running(exe).value_or(false); }));

    // The link is a second way to the running image, while the copy shares its name and bytes but
    // not its directory.
    fs::create_directory_symlink(tmp_ / "game", tmp_ / "linked");
    fs::create_directories(tmp_ / "other");
    fs::copy_file(exe, tmp_ / "other/gameclient.exe");

    const std::pair<fs::path, bool> cases[] = {
        {tmp_ / "linked/gameclient.exe", true},
        {tmp_ / "game/../game/gameclient.exe", true},
        // No such file on a case-sensitive system: the path as given, compared with case folded.
        {fs::canonical(tmp_ / "game") / "GameClient.EXE", true},
        {tmp_ / "other/gameclient.exe", false},  // same name, another directory, not running
        {tmp_ / "game/gameclient", false},
        {tmp_ / "game/", false},
        {tmp_ / "game/..", false},
        {"/", false},
        {"", false},
    };
    // Paths that cannot name a program, such as the root or an empty one, must give a plain false
    // and not an error.
    for (const auto& [asked, running] : cases) {
        const auto r = is_client_running(asked);
        ASSERT_TRUE(r) << asked;
        EXPECT_EQ(*r, running) << asked;
    }
}

TEST_F(ClientRunning, TellsTheAskedDirectoryFromAnotherRunningCopy) {
    const fs::path game = tmp_ / "game/gameclient.exe";
    const fs::path other = tmp_ / "other/gameclient.exe";
    fs::create_directories(game.parent_path());
    // This file exists under the same name and with the same content but is never started, so only
    // the directory tells the two apart.
    fs::copy_file("/bin/sleep", game);
    const pid_t pid = start(other);
    ASSERT_TRUE(eventually([&] { return is_client_running(other).value_or(false); }));
    EXPECT_FALSE(*is_client_running(game));

    // Once the process has ended the image is gone, though the file stays.
    stop(pid);
    std::erase(pids_, pid);
    EXPECT_FALSE(*is_client_running(other));
}

TEST_F(ClientRunning, NameThatIsNotUtf8NeverMatches) {
    // The byte 0xFF occurs nowhere in valid UTF-8.
    const fs::path exe = tmp_ / "game/\xff-client";
    start(exe);
    const auto processes = list_processes();
    ASSERT_TRUE(processes);
    // Waits until the process list shows the image; otherwise the false below could just mean that
    // it had not started.
    ASSERT_TRUE(eventually([&] {
        const auto now = list_processes();
        return now && std::any_of(now->begin(), now->end(), [&](const ProcessEntry& p) { return p.image_path == exe; });
    }));
    EXPECT_FALSE(*is_client_running(exe));
}

}  // namespace
}  // namespace kestrum::platform
