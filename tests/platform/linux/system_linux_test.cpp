// The Linux implementation of the process-wide facts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace kestrum::platform {
namespace {

// getpid returns a signed type, so it is cast before comparing.
TEST(System, ProcessIdIsTheKernels) { EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid())); }

TEST(System, EnvironmentTellsEmptyFromUnset) {
    ::setenv("KESTRUM_TEST_VAR", "", 1);
    // Set but empty: a value is present, and it is the empty string.
    EXPECT_EQ(get_env("KESTRUM_TEST_VAR"), std::optional<std::string>(""));
    ::unsetenv("KESTRUM_TEST_VAR");
    // Unset: no value at all.
    EXPECT_FALSE(get_env("KESTRUM_TEST_VAR"));
}

}  // namespace
}  // namespace kestrum::platform
