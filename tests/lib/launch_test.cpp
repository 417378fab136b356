/*
 * Starts real programs through launch_client in a temporary launcher directory and checks what
 * they report or which error comes back. The fixture holds that directory, a configuration and a
 * captured log; a test copies the recorder program under the configured name, or leaves it out,
 * and then launches. Successful launches are judged by the runs found in the working directory,
 * which must be waited for because the programs are separate processes. Failed ones are judged by
 * the error chain, mostly together with the whole log. The last test uses the overload that finds
 * its configuration and directory by itself.
 */
#include "lib/launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/path_text.hpp"
#include "config/dirs.hpp"
#include "core/paths.hpp"
#include "support/captured_log.hpp"
#include "support/os.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::done_markers;
using test::wait_for_runs;
using test::write_program;

// The recorder, copied under the name a test needs.
void install_recorder(const fs::path& at) { test::copy_program(path_from_utf8(RECORDER_EXE), at); }

// GoogleTest builds this anew for every test, so changes to config_ and log_ do not leak between
// tests. No client program exists until a test installs one.
class LaunchClient : public ::testing::Test {
protected:
    LaunchClient() {
        config_.client_directory = "client";
        config_.binary_name = "bin/game.exe";
        config_.config_name = "setup/config.exe";
    }

    fs::path launcher() const { return tmp_ / "launcher"; }
    fs::path client() const { return launcher() / "client"; }
    // The configured names joined as the launcher joins them, with the system's separator.
    fs::path game() const { return client() / "bin" / "game.exe"; }

    test::TempDir tmp_;
    config::PatcherConfig config_;
    test::CapturedLog log_;
};

// The same directory, however the two paths spell it.
void expect_same_directory(const fs::path& actual, const fs::path& expected) {
    // Both directories must exist, since fs::canonical throws otherwise. Resolving links matters
    // because a process may report its working directory by another spelling than the test used.
    EXPECT_EQ(fs::canonical(actual), fs::canonical(expected))
        << path_to_utf8(actual) << " is not " << path_to_utf8(expected);
}

TEST_F(LaunchClient, StartsEachInstanceInTheClientDirectoryWithTheConfiguredArguments) {
    install_recorder(game());
    // On Windows the arguments travel as one command line that the program splits again. Spaces,
    // quotes, backslashes before a quote or at the end, and an empty argument are what that
    // splitting can distort.
    config_.launch_parameters = {"-server", "with space", R"(quote"inside)", R"(trail\)", "",
                                 "tab\there", R"(back\\"q)", R"(C:\Games\)", "Grüße 東京"};

    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 2, log_));

    const auto runs = wait_for_runs(client(), 2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        expect_same_directory(run.cwd, client());
        EXPECT_TRUE(fs::equivalent(run.exe, game())) << path_to_utf8(run.exe);
        EXPECT_EQ(run.args, config_.launch_parameters);
    }
    // A surplus process would leave its marker a little later, so the count is taken again after a
    // pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(done_markers(client()).size(), 2u) << "a third instance started";
    EXPECT_TRUE(done_markers(client() / "bin").empty());
    // The whole log is compared: two instances still give one pair of lines.
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{
                                  "[INFO] Launching " + path_to_utf8(game()) + " from " + path_to_utf8(client()),
                                  "[INFO] Client launch request accepted by Windows"}));
}

#ifndef _WIN32
TEST_F(LaunchClient, ANativeGameInstalledWithoutExecuteBitsStillStarts) {
    // As the patch installs it: readable, not executable. Only that one file changes.
    install_recorder(game());
    fs::permissions(game(), fs::perms(0644));
    test::write_file(client() / "bin/data.bin", "data");
    fs::permissions(client() / "bin/data.bin", fs::perms(0644));
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1, log_));
    EXPECT_EQ(wait_for_runs(client(), 1).size(), 1u);
    // The three execute bits are added and the others kept: 0644 | 0111 = 0755.
    EXPECT_EQ(fs::status(game()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(client() / "bin/data.bin").permissions(), fs::perms(0644));
}
#endif

TEST_F(LaunchClient, SettingsAndEmptyParametersPassNoArguments) {
    install_recorder(game());
    install_recorder(client() / "setup" / "config.exe");
    config_.launch_parameters = {"-ignored-by-settings"};
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Settings, 1, log_));
    auto runs = wait_for_runs(client(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::equivalent(runs[0].exe, client() / "setup" / "config.exe")) << path_to_utf8(runs[0].exe);
    EXPECT_TRUE(runs[0].args.empty());
    // A marker left by the settings run would satisfy the next wait_for_runs at once, with the
    // wrong program's record.
    for (const auto& marker : done_markers(client())) fs::remove(marker);

    config_.launch_parameters.clear();
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1, log_));
    runs = wait_for_runs(client(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(fs::equivalent(runs[0].exe, game())) << path_to_utf8(runs[0].exe);
    EXPECT_TRUE(runs[0].args.empty());
    expect_same_directory(runs[0].cwd, client());
}

TEST_F(LaunchClient, EmptyClientDirectoryIsTheLauncherDirectory) {
    config_.client_directory.clear();
    config_.binary_name = "game.exe";
    install_recorder(launcher() / "game.exe");
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1, log_));
    const auto runs = wait_for_runs(launcher(), 1);
    ASSERT_EQ(runs.size(), 1u);
    expect_same_directory(runs[0].cwd, launcher());
}

class MissingExecutable : public LaunchClient {
protected:
    // Compares the complete log, so a caller must clear it between two calls. The absence of a
    // "Launching" line shows that the executable is looked for before the launch is announced.
    void expect_not_found(const char* what) {
        const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 1, log_);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().chain(), "Executable not found: " + path_to_utf8(game())) << what;
        EXPECT_EQ(log_.entries(), std::vector<std::string>{"[ERROR] Executable not found: " + path_to_utf8(game())})
            << what;
    }
};

TEST_F(MissingExecutable, NothingOrADirectoryIsLoggedAndReturned) {
    expect_not_found("missing");
    log_.clear();
    // Makes game.exe itself a directory, which a plain existence test would accept.
    fs::create_directories(game());
    expect_not_found("directory");
}

TEST_F(MissingExecutable, DanglingLinkIsLoggedAndReturned) {
    fs::create_directories(game().parent_path());
    KS_LINK_OR_SKIP(game().parent_path() / "nowhere", game());
    expect_not_found("dangling link");
}

TEST_F(LaunchClient, ProgramTheSystemCannotStartIsLoggedWithTheShellCode) {
    // The file exists, so the lookup passes and "Launching" is logged before the start fails. Two
    // instances are requested, yet one error is logged.
    write_program(game(), "not a program", fs::perms(0644));
    const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 2, log_);
    ASSERT_FALSE(r);
    const std::string exe = path_to_utf8(game());
    const std::string chain = "cannot launch " + exe + ": Windows could not start " + exe + " (ShellExecute error 11)";
    EXPECT_EQ(r.error().chain(), chain);
    EXPECT_EQ(log_.entries(), (std::vector<std::string>{"[INFO] Launching " + exe + " from " + path_to_utf8(client()),
                                                        "[ERROR] " + chain}));
}

// The expected text comes from validate_relative_path itself, so any context added by
// launch_client would fail the comparison. None of these programs exist; getting the path error
// instead of "Executable not found" shows that the rules are applied first.
TEST_F(LaunchClient, PathRuleFailuresAreReturnedAsTheyAre) {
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
        const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 1, log_);
        ASSERT_FALSE(r) << c.bad;
        EXPECT_EQ(r.error().chain(), core::validate_relative_path(c.bad).error().chain());
    }
}

TEST_F(LaunchClient, EmbeddedConfigurationRunsInTheLauncherDirectoryFromTheEnvironment) {
    const auto embedded = config::load_config();
    ASSERT_TRUE(embedded);
    const test::EnvGuard guard(config::kGameDirVariable, path_to_utf8(launcher()));
    // Derived from the same embedded configuration, so the test holds whatever names that
    // configuration contains.
    const std::string exe = path_to_utf8(*client_executable(*embedded, launcher(), LaunchTarget::Game));

    const auto r = launch_client(LaunchTarget::Game, 1, log_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Executable not found: " + exe);
    EXPECT_EQ(log_.entries(), std::vector<std::string>{"[ERROR] Executable not found: " + exe});
}

}  // namespace
}  // namespace kestrum::lib
