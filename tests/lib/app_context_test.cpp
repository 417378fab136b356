/*
 * Checks that a configured application identifier is used when it is well formed and replaced by
 * the built-in one otherwise, and that make_app_context applies the same rule.
 */
#include "lib/app_context.hpp"

#include <gtest/gtest.h>

namespace kestrum::lib {
namespace {

TEST(ApplicationId, TheConfiguredIdentifierWhenTheDesktopAcceptsIt) {
    // The refused forms include a single part, empty parts, a part starting with a digit, a space,
    // a non-ASCII letter and a name of 256 characters.
    const struct {
        std::string configured, used;
    } cases[] = {
        {"ro.kestrum.launcher", "ro.kestrum.launcher"},
        {"com.other-publisher.Game_Launcher", "com.other-publisher.Game_Launcher"},
        {"test.kestrum.launcher2", "test.kestrum.launcher2"},
        {"", "ro.kestrum.launcher"},
        {"single", "ro.kestrum.launcher"},
        {"ro..launcher", "ro.kestrum.launcher"},
        {".ro.launcher", "ro.kestrum.launcher"},
        {"ro.launcher.", "ro.kestrum.launcher"},
        {"ro.1launcher", "ro.kestrum.launcher"},
        {"ro.kestrum launcher", "ro.kestrum.launcher"},
        {"ro.kestrum\\launcher", "ro.kestrum.launcher"},  // would name another kernel object
        {"ro.k\xC3\xA9strum", "ro.kestrum.launcher"},
        {"a." + std::string(254, 'b'), "ro.kestrum.launcher"},
    };
    for (const auto& c : cases) EXPECT_EQ(application_id(c.configured), c.used) << c.configured;
    // The fourth argument carries the identifier into the context.
    EXPECT_EQ(make_app_context({}, "", {}, "org.example.Launcher").application_id, "org.example.Launcher");
}

}  // namespace
}  // namespace kestrum::lib
