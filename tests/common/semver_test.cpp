/*
 * Tests parsing of semantic versions, the texts that are refused, and a total order over versions.
 * That order goes beyond the standard's precedence, because build metadata also takes part.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Semver, ParsesVersionsWithPreReleaseAndBuild) {
    // The zeros in "007" are kept since build identifiers may start with zero; a numeric
    // pre-release identifier may not, as "1.0.0-01" shows below.
    auto v = parse_semver("1.22.333-rc.1+build.007");
    ASSERT_TRUE(v) << v.error().chain();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre, "rc.1");
    EXPECT_EQ(v->build, "build.007");
    EXPECT_EQ(v->to_string(), "1.22.333-rc.1+build.007");
    // The major number is the largest 64-bit value; one more is refused below. "0A" may begin with
    // zero because it is not purely numeric.
    EXPECT_TRUE(parse_semver("18446744073709551615.0.0-0A.a-b--c"));
}

TEST(Semver, RefusesWhatTheGrammarDoesNot) {
    for (const char* bad : {"", "1", "1.0", "v1.0.0", "1.0.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.00.0", "1.0.0-",
                            "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "1.0.0-é", "18446744073709551616.0.0"}) {
        auto v = parse_semver(bad);
        EXPECT_FALSE(v) << bad;
        if (!v) {
            EXPECT_FALSE(v.error().message().empty());
        }
    }
    EXPECT_EQ(parse_semver("01.0.0").error().message(), "invalid leading zero in major version number");
    EXPECT_EQ(parse_semver("1.0").error().message(), "unexpected end of input after minor version number");
}

TEST(Semver, OrderingIncludesPrecedenceAndBuildMetadata) {
    // Each version is strictly lower than the next.
    const char* ascending[] = {
        "0.9.99",           "1.0.0-0",          "1.0.0-2",          "1.0.0-10",       "1.0.0-alpha",
        "1.0.0-alpha.1",    "1.0.0-alpha.beta", "1.0.0-beta",       "1.0.0-beta.2",   "1.0.0-beta.11",
        "1.0.0-rc.1",       "1.0.0-rc.1+b",     "1.0.0",            "1.0.0+1",        "1.0.0+01",
        "1.0.0+2",          "1.0.0+10",         "1.0.0+10.a",       "1.0.0+A",        "1.0.0+a",
        "1.0.0+a.1",        "1.0.1",            "1.1.0",            "2.0.0",          "10.0.0",
    };
    // Comparing neighbours in both directions also checks that the sign flips. Numeric identifiers
    // compare by value, so 2 comes before 10, and rank below alphanumeric ones. A pre-release
    // precedes its release, a version without build metadata precedes one with it, and "1"
    // precedes "01", which precedes "2".
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = *parse_semver(ascending[i]);
        const auto b = *parse_semver(ascending[i + 1]);
        EXPECT_LT(compare_semver(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(b, a), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+b.1"), *parse_semver("1.0.0+b.1")), 0);
}

}  // namespace
}  // namespace kestrum
