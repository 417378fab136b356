/*
 * Tests command-line quoting, program start, client launch and process lookup on Linux. Started
 * programs are mostly a small shell script that records its directory and arguments and then
 * writes a marker; since a start returns before the program has finished, the tests poll for
 * markers and only then read the records. Running-process tests use copies of sleep instead. The
 * tests share process-wide state, namely the environment, the current directory and the child
 * processes, so each one that changes it puts it back or reaps its children.
 */
#include "platform/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "common/text.hpp"
#include "config/dirs.hpp"
#include "config/log.hpp"
#include "patcher/paths.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that children
// inherit the environment.
extern char** environ;

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms. The predicate runs before the deadline is looked at, so it is tried at least
// once, and a change during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Permissions are set after writing, so the process's umask does not affect them. Callers pass
// paths such as bin/tool whose parent is not there yet and rely on test::write_file to create it.
void write_program(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0755)) {
    test::write_file(path, content);
    fs::permissions(path, perms);
}

// Each run writes its working directory and arguments to launch-<pid>.txt in its working
// directory, then marks the record complete with launch-<pid>.done.
constexpr std::string_view kRecorder = R"sh(#!/bin/sh
out="launch-$$"
{
  printf 'cwd=%s\n' "$(pwd -P)"
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
} > "$out.txt"
: > "$out.done"
)sh";

// One parsed record of the recorder script.
struct Run {
    fs::path cwd;
    std::vector<std::string> args;
};

std::vector<fs::path> done_markers(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a directory that does not exist yet gives an empty list instead of an
    // exception, so polling can start early. The order of the entries is unspecified.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".done") out.push_back(e.path());
    }
    return out;
}

// Reads the record line by line and ignores lines of neither form. An argument holding a line feed
// would span two lines and be lost, so tests that compare arguments must not pass one.
Run parse_run(const std::string& text) {
    Run run;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(at, end - at);
        if (line.starts_with("cwd=")) run.cwd = line.substr(4);
        // The prefix is five characters and the closing bracket one, hence size minus 6. The
        // brackets keep empty arguments visible: "arg=[]" has size 6 and yields an empty string.
        if (line.starts_with("arg=[") && line.ends_with("]")) run.args.emplace_back(line.substr(5, line.size() - 6));
        at = end + 1;
    }
    return run;
}

// Waits for `count` complete records in `dir`; fewer after the time-out fails the test.
std::vector<Run> wait_for_runs(const fs::path& dir, std::size_t count) {
    // ASSERT macros cannot be used in a function that returns a value, so a time-out only records
    // a failure, and callers check the number of runs before indexing.
    EXPECT_TRUE(eventually([&] { return done_markers(dir).size() >= count; })) << "runs did not report in " << dir;
    std::vector<Run> runs;
    for (const auto& marker : done_markers(dir)) {
        // replace_extension changes the path in place, so it works on a copy: launch-12.done leads
        // to launch-12.txt. The marker is written after the record, so the record is complete
        // here.
        auto record = marker;
        runs.push_back(parse_run(test::read_file(record.replace_extension(".txt"))));
    }
    return runs;
}

// Log entries without their time stamps.
std::vector<std::string> log_entries(const fs::path& launcher_dir) {
    std::vector<std::string> out;
    // No log file counts as no entries, so a test expecting entries fails on the comparison.
    if (!fs::exists(launcher_dir / config::kLogFileName)) return out;
    const std::string text = test::read_file(launcher_dir / config::kLogFileName);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        // Cuts everything through the first space, which relies on a time stamp without spaces. A
        // line with no space is kept whole, because npos + 1 wraps to 0.
        out.push_back(line.substr(line.find(' ') + 1));
        at = end + 1;
    }
    return out;
}

// Reaps the recorder runs once they have ended, so none is left as a zombie.
void reap_children() {
    // -1 stands for any child, and WNOHANG avoids waiting: the loop ends at 0 when the remaining
    // children still run and at -1 when there are none.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Puts an environment variable back when the scope ends, also after a failed ASSERT returns early.
// It must be constructed before the variable is changed, since the constructor reads the value to
// restore.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name), saved_(get_env(name)) {}
    ~EnvGuard() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; callers pass literals or
    // constants.
    const char* name_;
    // Empty means the variable was not set, which the destructor restores by unsetting it rather
    // than storing an empty value.
    std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------------------------
// Quoting and splitting

TEST(WindowsCommandLine, QuotesEachArgumentByTheRule) {
    // Raw strings show backslashes as they are. One before a quote becomes 2 * 1 + 1 = 3, two
    // become 5; the last of them escapes the quote and the rest stand for the original ones.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {R"(C:\Games\)", R"(C:\Games\)"},  // nothing to quote: trailing backslashes stay single
        {"line\nbreak", "line\nbreak"},     // only space and tab separate
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(")", R"("\"")"},
        {R"(a\"b)", R"("a\\\"b")"},           // n backslashes before a quote: 2n + 1
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(dir with space\)", R"("dir with space\\")"},  // n at the end: 2n before the closing quote
        {R"(dir with space\\)", R"("dir with space\\\\")"},
        {R"(a\b c\\d)", R"("a\b c\\d")"},     // before any other character: unchanged
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;

    // No arguments and one empty argument must differ: without the pair of quotes, the empty
    // argument would vanish when the line is split.
    EXPECT_EQ(build_parameters({}), "");
    EXPECT_EQ(build_parameters({""}), R"("")");
    EXPECT_EQ(build_parameters({"-a", "b c", "", "d"}), R"(-a "b c" "" d)");
}

TEST(WindowsCommandLine, SplitsLikeTheCRuntime) {
    // Backslashes are special only before a quote. Three of them give one backslash and a literal
    // quote; four give two backslashes, and the quote then opens a quoted part, so "b c" stays in
    // one argument.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {" \t ", {}},
        {R"("abc" d e)", {"abc", "d", "e"}},
        {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
        {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
        {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
        {R"(a"b"" c d)", {R"(ab" c d)"}},  // "" inside quotes: a literal quote, still quoted
        {R"("a""b")", {R"(a"b)"}},
        {R"(x""y)", {"xy"}},
        {R"("" "")", {"", ""}},
        {" \ta\t\tb  ", {"a", "b"}},
        {R"("open to the end\)", {R"(open to the end\)"}},
        {R"(trail\ "q\\")", {R"(trail\)", R"(q\)"}},
    };
    for (const auto& [line, args] : cases) EXPECT_EQ(split_windows_command_line(line), args) << line;
}

TEST(WindowsCommandLine, SplitUndoesBuildForEveryList) {
    const auto round_trip = [](const std::vector<std::string>& args) {
        EXPECT_EQ(split_windows_command_line(build_parameters(args)), args) << build_parameters(args);
    };
    // Every string of up to five characters over the characters that matter, alone and between others.
    constexpr std::string_view kAlphabet = "a \t\"\\";
    std::vector<std::string> strings{""};
    // Each pass extends only the strings of the previous length, found in [from, to). With five
    // characters this gives 1 + 5 + 25 + 125 + 625 + 3125 = 3906 strings.
    for (std::size_t from = 0, length = 1; length <= 5; ++length) {
        // Fixed before the loop because the vector grows inside it; comparing with the current
        // size would never end.
        const std::size_t to = strings.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const char c : kAlphabet) strings.push_back(strings[i] + c);
        }
        from = to;
    }
    for (const auto& s : strings) {
        round_trip({s});
        round_trip({s, s});
        // Neighbours on both sides reveal a quote or backslash that leaks into the next argument,
        // and the empty last one must survive too.
        round_trip({"x", s, ""});
    }
    // The fixed seed makes a failure repeatable. The lists have 0 to 4 arguments of 0 to 7
    // characters, so empty lists are covered as well.
    std::mt19937 rng(12345);
    for (int n = 0; n < 3000; ++n) {
        std::vector<std::string> args(rng() % 5);
        for (auto& a : args) {
            const std::size_t length = rng() % 8;
            for (std::size_t i = 0; i < length; ++i) a += kAlphabet[rng() % kAlphabet.size()];
        }
        round_trip(args);
    }
}

// ---------------------------------------------------------------------------------------------
// shell_open

TEST(ShellOpen, MapsEachFailureToTheShellsCode) {
    test::TempDir tmp;
    fs::create_directory(tmp / "dir");
    test::write_file(tmp / "file", "");
    fs::copy_file("/bin/true", tmp / "elf-no-x");
    // copy_file also copies the permissions, so the execute bits have to be removed.
    fs::permissions(tmp / "elf-no-x", fs::perms(0644));
    write_program(tmp / "script-no-x", kRecorder, fs::perms(0644));
    write_program(tmp / "garbage-x", "garbage");
    write_program(tmp / "garbage", "garbage", fs::perms(0644));
    write_program(tmp / "app.exe", "MZ\x90\x00 not really", fs::perms(0644));
    write_program(tmp / "ok", kRecorder);

    EnvGuard path_guard("PATH");
    ::setenv("PATH", (tmp / "dir").c_str(), 1);  // no wine here

    // The codes follow ShellExecute: 2 is file not found, 3 path not found, 5 access denied and 11
    // a bad executable format. A bad working directory gives 3 even though the program itself
    // could run.
    const struct {
        const char* name;
        fs::path program;
        fs::path working_dir;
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
    // The recorder is among the programs above, so a marker here would mean that something was
    // started despite the error code.
    EXPECT_TRUE(done_markers(tmp.path()).empty());
}

TEST(ShellOpen, StartsNativeProgramsWithSplitArgumentsInTheWorkingDirectory) {
    test::TempDir tmp;
    write_program(tmp / "bin/tool", kRecorder);
    fs::create_directory(tmp / "work");

    // A relative program is found from this process's directory, not from the working directory.
    const auto saved_cwd = fs::current_path();
    fs::current_path(tmp.path());
    const int code = shell_open("bin/tool", R"(one "two three" "" fo\"ur)", "work");
    // Restored before the first check, because a failing ASSERT would return and leave later tests
    // in a deleted directory.
    fs::current_path(saved_cwd);

    // ShellExecute's convention: values above 32 mean success.
    EXPECT_GT(code, 32);
    const auto runs = wait_for_runs(tmp / "work", 1);
    ASSERT_EQ(runs.size(), 1u);
    // The recorder prints pwd -P, which resolves links, so the expected path must be canonical
    // too.
    EXPECT_EQ(runs[0].cwd, fs::canonical(tmp / "work"));
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"one", "two three", "", R"(fo"ur)"}));
    reap_children();
}

TEST(ShellOpen, RunsWindowsProgramsThroughWineFromPath) {
    test::TempDir tmp;
    write_program(tmp / "wine-bin/wine", kRecorder);
    // There is no execute permission here: wine is the program being executed, and the file is
    // only its argument.
    write_program(tmp / "game/app.exe", "MZ\x90\x00", fs::perms(0644));
    // The PATH set next names a directory that does not exist before the one with wine, so the
    // search has to go on past it.
    EnvGuard path_guard("PATH");
    ::setenv("PATH", ((tmp / "empty").string() + ":" + (tmp / "wine-bin").string()).c_str(), 1);

    EXPECT_GT(shell_open(tmp / "game/app.exe", R"(-x "a b")", tmp / "game"), 32);
    const auto runs = wait_for_runs(tmp / "game", 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cwd, fs::canonical(tmp / "game"));
    // Wine receives the program's full path first, then the arguments split from the parameter
    // string.
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{(tmp / "game/app.exe").string(), "-x", "a b"}));
    reap_children();
}

// ---------------------------------------------------------------------------------------------
// launch_client

class LaunchClient : public ::testing::Test {
protected:
    // Defaults for the tests; a test changes config_ before it calls launch_client. No directories
    // are made here, so the launcher directory exists only once a test or the launch creates it.
    LaunchClient() {
        config_.client_directory = "client";
        config_.binary_name = "bin/game.exe";
        config_.config_name = "setup/config.exe";
    }
    ~LaunchClient() override { reap_children(); }

    fs::path launcher() const { return tmp_ / "launcher"; }
    fs::path client() const { return tmp_ / "launcher/client"; }

    test::TempDir tmp_;
    config::PatcherConfig config_;
};

TEST_F(LaunchClient, StartsEachInstanceInTheClientDirectoryWithTheConfiguredArguments) {
    const fs::path exe = client() / "bin/game.exe";
    write_program(exe, kRecorder);
    // Each value strains a different quoting rule: spaces, quotes, trailing backslashes, an empty
    // argument and a tab. They must reach the program unchanged after being joined and split
    // again.
    config_.launch_parameters = {"-server", "with space", R"(quote"inside)", R"(trail\)", "",
                                 "tab\there", R"(back\\"q)", R"(C:\Games\)"};

    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 2));

    const auto runs = wait_for_runs(client(), 2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.cwd, fs::canonical(client()));
        EXPECT_EQ(run.args, config_.launch_parameters);
    }
    // The wait above returns as soon as two runs have reported, so a surplus one needs this time
    // to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(done_markers(client()).size(), 2u) << "a third instance started";
    // The executable lies in bin, but the working directory must be the client directory, so no
    // record may appear here.
    EXPECT_TRUE(done_markers(client() / "bin").empty());
    // Two instances produce a single pair of entries, and the wording mentions Windows on this
    // platform too.
    EXPECT_EQ(log_entries(launcher()),
              (std::vector<std::string>{"[INFO] Launching " + exe.string() + " from " + client().string(),
                                        "[INFO] Client launch request accepted by Windows"}));
}

TEST_F(LaunchClient, SettingsAndEmptyParametersPassNoArguments) {
    write_program(client() / "bin/game.exe", kRecorder);
    write_program(client() / "setup/config.exe", kRecorder);
    // Set so that the test can show that LaunchTarget::Settings passes none of them.
    config_.launch_parameters = {"-ignored-by-settings"};
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Settings, 1));
    auto runs = wait_for_runs(client(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].args.empty());
    // Without this the next wait would be satisfied by the old marker. The .txt records may stay,
    // as runs are found through their markers.
    for (const auto& marker : done_markers(client())) fs::remove(marker);

    config_.launch_parameters.clear();
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1));
    runs = wait_for_runs(client(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].args.empty());
    EXPECT_EQ(runs[0].cwd, fs::canonical(client()));
}

TEST_F(LaunchClient, EmptyClientDirectoryIsTheLauncherDirectory) {
    // An empty directory name must resolve to the launcher directory itself, for the executable as
    // well as for the working directory.
    config_.client_directory.clear();
    config_.binary_name = "game.exe";
    write_program(launcher() / "game.exe", kRecorder);
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1));
    const auto runs = wait_for_runs(launcher(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cwd, fs::canonical(launcher()));
}

TEST_F(LaunchClient, MissingExecutableIsLoggedAndReturned) {
    const fs::path exe = client() / "bin/game.exe";
    const struct {
        const char* name;
        void (*prepare)(const fs::path&);
    } cases[] = {
        {"missing", [](const fs::path&) {}},
        {"directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"dangling link", [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             // The target is never created. The link itself exists, so the check for the
             // executable has to follow it.
             fs::create_symlink(p.parent_path() / "nowhere", p);
         }},
    };
    for (const auto& c : cases) {
        // Also removes the previous case's log, so that exactly one entry is expected below.
        fs::remove_all(launcher());
        c.prepare(exe);
        const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 1);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().chain(), "Executable not found: " + exe.string()) << c.name;
        // The single entry shows that the check comes before the "Launching" message.
        EXPECT_EQ(log_entries(launcher()), std::vector<std::string>{"[ERROR] Executable not found: " + exe.string()})
            << c.name;
    }
}

TEST_F(LaunchClient, ProgramTheSystemCannotStartIsLoggedWithTheShellCode) {
    const fs::path exe = client() / "bin/game.exe";
    // The file exists, so the launch gets past the check for a missing executable and fails only
    // at the start, with code 11 for unknown content.
    write_program(exe, "not a program", fs::perms(0644));
    const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 2);
    ASSERT_FALSE(r);
    const std::string chain =
        "cannot launch " + exe.string() + ": Windows could not start " + exe.string() + " (ShellExecute error 11)";
    EXPECT_EQ(r.error().chain(), chain);
    // Two instances were asked for, yet one error is logged: the first failure ends the launch.
    EXPECT_EQ(log_entries(launcher()),
              (std::vector<std::string>{"[INFO] Launching " + exe.string() + " from " + client().string(),
                                        "[ERROR] " + chain}));
}

TEST_F(LaunchClient, PathRuleFailuresAreReturnedAsTheyAre) {
    // bad is the configured value that breaks the rule: a step out of the directory, the same with
    // a Windows separator, and a Windows device name, refused on Linux as well.
    const struct {
        std::string client_directory, binary_name, bad;
    } cases[] = {
        {"../outside", "game.exe", "../outside"},
        {"client", R"(..\game.exe)", R"(..\game.exe)"},
        {"client", "CON", "CON"},
    };
    for (const auto& c : cases) {
        config_.client_directory = c.client_directory;
        config_.binary_name = c.binary_name;
        const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 1);
        ASSERT_FALSE(r) << c.bad;
        // The expected text comes from the validator itself, so its wording can change without
        // touching this test, but launch_client may not wrap it in another message.
        EXPECT_EQ(r.error().chain(), patcher::validate_relative_path(c.bad).error().chain());
    }
}

TEST_F(LaunchClient, EmbeddedConfigurationRunsInTheLauncherDirectoryFromTheEnvironment) {
    const auto embedded = config::load_config();
    ASSERT_TRUE(embedded);
    // The overload called below takes no directory, so it has to find the launcher directory
    // through this variable.
    EnvGuard guard(config::kGameDirVariable);
    ::setenv(config::kGameDirVariable, launcher().c_str(), 1);
    // The embedded values are not fixed here; computing the path keeps the test valid for whatever
    // configuration is built in.
    const fs::path exe = *client_executable(*embedded, launcher(), LaunchTarget::Game);

    const auto r = launch_client(LaunchTarget::Game, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Executable not found: " + exe.string());
    EXPECT_EQ(log_entries(launcher()), std::vector<std::string>{"[ERROR] Executable not found: " + exe.string()});
}

// ---------------------------------------------------------------------------------------------
// Running processes

TEST(ListProcesses, IncludesThisProcessWithItsImage) {
    const auto processes = list_processes();
    ASSERT_TRUE(processes);
    const auto self = std::find_if(processes->begin(), processes->end(),
                                   [](const ProcessEntry& p) { return p.pid == current_pid(); });
    ASSERT_NE(self, processes->end());
    EXPECT_EQ(self->image_path, *current_exe());
    // This is the name of the test executable, so renaming the build target means changing it
    // here.
    EXPECT_EQ(self->exe_name, "launch_tests");
}

// A copy of sleep as the game client, running for the test's duration.
class ClientRunning : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the children have ended by the time the temporary
    // directory goes.
    ~ClientRunning() override {
        for (const pid_t pid : pids_) stop(pid);
    }

    pid_t start(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms(0755));
        // argv needs pointers to writable characters, hence strings rather than literals. The 30
        // seconds also limit how long a child can outlive a test run that is cut short.
        std::string program = exe.string(), seconds = "30";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        pids_.push_back(pid);
        return pid;
    }

    // Waiting after the kill both reaps the child and guarantees that it has ended on return, so a
    // process list taken afterwards no longer shows its image.
    static void stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    test::TempDir tmp_;
    std::vector<pid_t> pids_;
};

TEST_F(ClientRunning, MatchesTheRunningImageByCanonicalPathIgnoringAsciiCase) {
    const fs::path exe = tmp_ / "game/gameclient.exe";
    start(exe);
    // The new process may not show its image at once, so the test polls; value_or counts a failed
    // query as not running yet.
    ASSERT_TRUE(eventually([&] { return is_client_running(exe).value_or(false); }));

    fs::create_directory_symlink(tmp_ / "game", tmp_ / "linked");
    fs::create_directories(tmp_ / "other");
    fs::copy_file(exe, tmp_ / "other/gameclient.exe");

    // Links and ".." must lead to the running file. Directories, the root and the empty path are
    // ordinary questions answered with false, not errors.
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
    // The asked file exists but is not running, while a file of the same name runs elsewhere;
    // comparing names alone would wrongly report it.
    fs::copy_file("/bin/sleep", game);
    const pid_t pid = start(other);
    ASSERT_TRUE(eventually([&] { return is_client_running(other).value_or(false); }));
    EXPECT_FALSE(*is_client_running(game));

    // Once the process has ended the image is gone, though the file stays.
    stop(pid);
    // The child is already reaped and the system may reuse its number, so the destructor must not
    // signal it again.
    std::erase(pids_, pid);
    EXPECT_FALSE(*is_client_running(other));
}

TEST_F(ClientRunning, NameThatIsNotUtf8NeverMatches) {
    // The byte 0xff cannot occur in valid UTF-8, though Linux accepts it in a file name.
    const fs::path exe = tmp_ / "game/\xff-client";
    start(exe);
    const auto processes = list_processes();
    ASSERT_TRUE(processes);
    // Waits until the list shows the image under its raw path, so that the false below cannot come
    // from a process that has not started yet.
    ASSERT_TRUE(eventually([&] {
        const auto now = list_processes();
        return now && std::any_of(now->begin(), now->end(), [&](const ProcessEntry& p) { return p.image_path == exe; });
    }));
    EXPECT_FALSE(*is_client_running(exe));
}

}  // namespace
}  // namespace kestrum::platform
