/*
 * Checks that UTF-8 names come back unchanged after conversion to a filesystem path, and how wide
 * names that are not valid UTF-16 are turned into text.
 */
#include "common/path_text.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(PathText, Utf8NamesSurviveTheWayIntoAPathAndBack) {
    for (const std::string name : {"plain.bin", "data/Über straße/Größe.bin", "日本語/ファイル.dat", "Читать меня.txt",
                                   "emoji 🎮.pak"}) {
        const auto p = path_from_utf8(name);
        EXPECT_EQ(path_to_utf8(p), name);
        EXPECT_EQ(generic_path_to_utf8(p), name);
        // For a name without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole name
        // is expected.
        EXPECT_EQ(path_to_utf8(p.filename()), name.substr(name.rfind('/') + 1));
    }
    EXPECT_EQ(generic_path_to_utf8(path_from_utf8("a") / path_from_utf8("ü") / path_from_utf8("c")), "a/ü/c");
}

TEST(PathText, AWideNameThatIsNotUtf16BecomesAReplacementCharacter) {
    if constexpr (sizeof(std::filesystem::path::value_type) == 2) {
        const std::filesystem::path lone(std::wstring{L'x', wchar_t(0xD800), L'.', L'j'});
        // The unpaired surrogate becomes U+FFFD, bytes EF BF BD, while the valid pair below joins
        // into one character.
        EXPECT_EQ(path_to_utf8(lone), "x\xEF\xBF\xBD.j");
        const std::filesystem::path pair(std::wstring{wchar_t(0xD83C), wchar_t(0xDFAE)});
        EXPECT_EQ(path_to_utf8(pair), "🎮");
    } else {
        GTEST_SKIP() << "names here are bytes, which are never converted";
    }
}

}  // namespace
}  // namespace kestrum
