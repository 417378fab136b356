#include "lib/launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "config/dirs.hpp"
#include "core/paths.hpp"
#include "support/captured_log.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::done_markers;
using test::EnvGuard;
using test::kRecorder;
using test::reap_children;
using test::wait_for_runs;
using test::write_program;

class LaunchClient : public ::testing::Test {
protected:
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
    test::CapturedLog log_;
};

TEST_F(LaunchClient, StartsEachInstanceInTheClientDirectoryWithTheConfiguredArguments) {
    const fs::path exe = client() / "bin/game.exe";
    write_program(exe, kRecorder);
    config_.launch_parameters = {"-server", "with space", R"(quote"inside)", R"(trail\)", "",
                                 "tab\there", R"(back\\"q)", R"(C:\Games\)"};

    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 2, log_));

    const auto runs = wait_for_runs(client(), 2);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        EXPECT_EQ(run.cwd, fs::canonical(client()));
        EXPECT_EQ(run.args, config_.launch_parameters);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(done_markers(client()).size(), 2u) << "a third instance started";
    EXPECT_TRUE(done_markers(client() / "bin").empty());
    EXPECT_EQ(log_.entries(),
              (std::vector<std::string>{"[INFO] Launching " + exe.string() + " from " + client().string(),
                                        "[INFO] Client launch request accepted by Windows"}));
}

TEST_F(LaunchClient, SettingsAndEmptyParametersPassNoArguments) {
    write_program(client() / "bin/game.exe", kRecorder);
    write_program(client() / "setup/config.exe", kRecorder);
    config_.launch_parameters = {"-ignored-by-settings"};
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Settings, 1, log_));
    auto runs = wait_for_runs(client(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].args.empty());
    for (const auto& marker : done_markers(client())) fs::remove(marker);

    config_.launch_parameters.clear();
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1, log_));
    runs = wait_for_runs(client(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].args.empty());
    EXPECT_EQ(runs[0].cwd, fs::canonical(client()));
}

TEST_F(LaunchClient, EmptyClientDirectoryIsTheLauncherDirectory) {
    config_.client_directory.clear();
    config_.binary_name = "game.exe";
    write_program(launcher() / "game.exe", kRecorder);
    ASSERT_TRUE(launch_client(config_, launcher(), LaunchTarget::Game, 1, log_));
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
             fs::create_symlink(p.parent_path() / "nowhere", p);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(launcher());
        log_.clear();
        c.prepare(exe);
        const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 1, log_);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().chain(), "Executable not found: " + exe.string()) << c.name;
        EXPECT_EQ(log_.entries(), std::vector<std::string>{"[ERROR] Executable not found: " + exe.string()})
            << c.name;
    }
}

TEST_F(LaunchClient, ProgramTheSystemCannotStartIsLoggedWithTheShellCode) {
    const fs::path exe = client() / "bin/game.exe";
    write_program(exe, "not a program", fs::perms(0644));
    const auto r = launch_client(config_, launcher(), LaunchTarget::Game, 2, log_);
    ASSERT_FALSE(r);
    const std::string chain =
        "cannot launch " + exe.string() + ": Windows could not start " + exe.string() + " (ShellExecute error 11)";
    EXPECT_EQ(r.error().chain(), chain);
    EXPECT_EQ(log_.entries(),
              (std::vector<std::string>{"[INFO] Launching " + exe.string() + " from " + client().string(),
                                        "[ERROR] " + chain}));
}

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
    EnvGuard guard(config::kGameDirVariable);
    ::setenv(config::kGameDirVariable, launcher().c_str(), 1);
    const fs::path exe = *client_executable(*embedded, launcher(), LaunchTarget::Game);

    const auto r = launch_client(LaunchTarget::Game, 1, log_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "Executable not found: " + exe.string());
    EXPECT_EQ(log_.entries(), std::vector<std::string>{"[ERROR] Executable not found: " + exe.string()});
}

}  // namespace
}  // namespace kestrum::lib
