/*
 * Checks that the launcher's context looks its directory up in the environment at each use, so
 * that the log follows the directory, and that its configuration matches the embedded one. The
 * second test drives the wrapper around a failing loader and counts what reaches the log.
 */
#include "config/context.hpp"

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "config/dirs.hpp"
#include "support/captured_log.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::config {
namespace {

TEST(LauncherContext, TheLaunchersOwnLogsWhereItsLauncherDirectoryIsAtEachEntry) {
    test::TempDir dir;
    // Built before the variable is set: a directory remembered at this point would send both
    // entries to the wrong place.
    const LauncherContext context = launcher_context();
    for (const char* name : {"first", "second"}) {
        const test::EnvGuard env(kGameDirVariable, path_to_utf8(dir / name));
        EXPECT_EQ(*context.launcher_dir(), dir / name);
        context.log->write(LogLevel::Info, name);
    }
    EXPECT_TRUE(test::read_file(dir / "first/patcher.log").ends_with(" [INFO] first\n"));
    EXPECT_TRUE(test::read_file(dir / "second/patcher.log").ends_with(" [INFO] second\n"));
    // The embedded configuration, validated.
    const auto config = context.load_config();
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->launcher_executable, load_config()->launcher_executable);
}

TEST(LauncherContext, AnInvalidConfigurationIsLoggedWithItsWholeChainOnce) {
    auto log = std::make_shared<test::CapturedLog>();
    const auto load = logging_first_failure([] { return load_config_text(R"({"serverName":" "})"); }, log);
    // Three failing loads leave the one line expected below, while the failure itself still goes
    // back to the caller each time.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(load());
    EXPECT_EQ(log->text(), "[ERROR] the patcher configuration embedded in the executable is invalid: "
                           "serverName must be nonempty text without control characters\n");
    // A valid one logs nothing.
    auto quiet = std::make_shared<test::CapturedLog>();
    EXPECT_TRUE(logging_first_failure([] { return load_config(); }, quiet)());
    EXPECT_TRUE(quiet->entries().empty());
}

}  // namespace
}  // namespace kestrum::config
