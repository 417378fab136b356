// What every implementation of the process-wide facts must give, checked through the interface.
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrum::platform {
namespace {

TEST(System, ClockAndExecutable) {
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const auto seconds = static_cast<std::int64_t>((precise_time() - kUnixEpochTicks) / 10'000'000);
    EXPECT_LE(std::abs(seconds - unix_now), 2);

    auto exe = current_exe();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->stem(), "platform_tests");  // with the system's suffix, if it has one
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

TEST(System, UsableCoresAreSomeOfTheMachines) {
    const unsigned cores = usable_cores();
    EXPECT_GE(cores, 1u);
    if (std::thread::hardware_concurrency() > 0) {
        EXPECT_LE(cores, std::thread::hardware_concurrency());
    }
}

}  // namespace
}  // namespace kestrum::platform
