/*
 * Checks URL parsing, normalising and resolving, and which malformed texts are refused.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Url, ParsesNormalisesAndResolves) {
    // The scheme is lowercased, ./ disappears, b/../ cancels out, and the space in the path
    // becomes %20; a space in the host is refused in the next test.
    auto u = Url::parse("HTTPS://Patch.Example.com/a/./b/../c d/?q=1#f");
    ASSERT_TRUE(u) << u.error().chain();
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->path(), "/a/c%20d/");
    EXPECT_EQ(u->query(), "q=1");
    EXPECT_EQ(u->fragment(), "f");

    auto base = Url::parse("https://example.com/patch/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->resolve("files/")->str(), "https://example.com/patch/files/");
    // The .. climbs out of patch/.
    EXPECT_EQ(base->resolve("../x")->str(), "https://example.com/x");
    EXPECT_EQ(Url::parse("https://example.com")->path(), "/");
}

TEST(Url, RefusesRelativeAndMalformedText) {
    EXPECT_FALSE(Url::parse("not a url"));
    EXPECT_FALSE(Url::parse("/relative/"));
    EXPECT_FALSE(Url::parse("https://exa mple.com/"));
    EXPECT_TRUE(Url::parse("ftp://example.com/"));  // any scheme parses; callers apply their own rule
}

}  // namespace
}  // namespace kestrum
