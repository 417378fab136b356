// The Linux implementation of the process-wide facts.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace kestrum::platform {
namespace {

// Compares the process id, environment lookup and core count with what the kernel and C library
// report, after changing this process's own environment and the calling thread's affinity.
TEST(System, ProcessIdIsTheKernels) { EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid())); }

TEST(System, EnvironmentTellsEmptyFromUnset) {
    ::setenv("KESTRUM_TEST_VAR", "", 1);
    EXPECT_EQ(get_env("KESTRUM_TEST_VAR"), std::optional<std::string>(""));
    ::unsetenv("KESTRUM_TEST_VAR");
    EXPECT_FALSE(get_env("KESTRUM_TEST_VAR"));
}

TEST(System, UsableCoresFollowTheAffinity) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned seen = usable_cores();
    // The full mask goes back before the result is checked, so a wrong count cannot leave later
    // tests pinned to one core.
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace kestrum::platform
