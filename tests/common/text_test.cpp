/*
 * Checks the text helpers on raw bytes: a single pass of percent decoding, strict UTF-8
 * validation, and case folding limited to ASCII letters.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Text, PercentDecodingKeepsAnythingThatIsNotAnEscape) {
    EXPECT_EQ(percent_decode("a%2Fb%5cc"), "a/b\\c");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%25%41"), "%A");  // decoded once, never twice
    EXPECT_EQ(percent_decode("%FF"), "\xFF");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    // In turn: a byte UTF-8 does not use, a cut sequence, two overlong slashes, a surrogate, a
    // value above U+10FFFF and a lone continuation byte.
    for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

TEST(Text, AsciiCaseFoldingLeavesOtherLettersAlone) {
    EXPECT_EQ(ascii_lowercase("Data/\xC3\x89T\xC3\xA9.BIN"), "data/\xC3\x89t\xC3\xA9.bin");
    EXPECT_TRUE(equals_ignore_ascii_case("ABCdef", "abcDEF"));
    EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(ends_with_ignore_ascii_case("Kestrum.EXE", ".exe"));
}

}  // namespace
}  // namespace kestrum
