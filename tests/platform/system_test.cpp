/*
 * Checks the process-wide facts against independent sources: the clock and process id against the
 * system's own, the executable by its file name, and a variable set to nothing against one
 * removed.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace kestrum::platform {
namespace {

TEST(System, ClockExecutableAndProcess) {
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // Ticks last 100 ns, so ten million make a second once the origin is moved to 1970.
    const auto seconds = static_cast<std::int64_t>((precise_time() - kUnixEpochTicks) / 10'000'000);
    EXPECT_LE(std::abs(seconds - unix_now), 2);

    auto exe = current_exe();
    ASSERT_TRUE(exe);
    // Tied to the test binary's name.
    EXPECT_EQ(exe->filename(), "platform_tests");
    EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(System, EnvironmentTellsEmptyFromUnset) {
    ::setenv("KESTRUM_TEST_VAR", "", 1);
    EXPECT_EQ(get_env("KESTRUM_TEST_VAR"), std::optional<std::string>(""));
    ::unsetenv("KESTRUM_TEST_VAR");
    EXPECT_FALSE(get_env("KESTRUM_TEST_VAR"));
}

}  // namespace
}  // namespace kestrum::platform
