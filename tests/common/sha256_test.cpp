/*
 * Checks SHA-256 digests against known values, the rules for digests held as text, and the
 * fixed-size holder for such text.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kestrum {
namespace {

// The digest of no input, which a hasher also gives when finished again without new data.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigestsAndIncrementalFeeding) {
    EXPECT_EQ(sha256_hex(""), kEmpty);
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    // Feeding "a" and then "bc" must equal hashing "abc" in one go.
    EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
    EXPECT_EQ(h.finish_hex(), kEmpty);  // starts over after finishing
}

TEST(Sha256, DigestTextRules) {
    EXPECT_TRUE(is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
    // Letter case is ignored, but a trailing space is not.
    EXPECT_TRUE(digests_equal("ABCDEF", "abcdef"));
    EXPECT_FALSE(digests_equal("abcdef", "abcdef "));
}

TEST(Sha256, InlineDigestKeepsExactlySixtyFourCharacters) {
    const std::string upper(64, 'A');
    const Sha256Hex held(upper);
    EXPECT_EQ(held.view(), upper);  // case kept
    EXPECT_TRUE(digests_equal(held, std::string(64, 'a')));
    // The size leaves no room for a separate length, so the empty state has to show in the
    // characters themselves.
    static_assert(sizeof(Sha256Hex) == 64);
    // Anything else is held as empty and matches no digest, not even a prefix of itself.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(), std::string(64, '\0')}) {
        // The 64 NUL characters have the right length and are still held as empty.
        const Sha256Hex h(bad);
        EXPECT_TRUE(h.view().empty()) << bad.size();
        EXPECT_FALSE(digests_equal(h, std::string(64, 'a')));
    }
}

}  // namespace
}  // namespace kestrum
