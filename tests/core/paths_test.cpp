/*
 * Fixes the rules that turn a published path into a relative path a Windows client directory can
 * hold. Percent escapes are decoded first, then the text is split at either slash and its segments
 * are checked, and the result offers a display form, an ASCII-folded key and a more widely folded
 * key. The other tests cover the set built on such keys and the names reserved for the patcher
 * itself. Accepted and refused cases are chosen close to each other, so that a rule made wider or
 * narrower shows up as a failure.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace kestrum::core {
namespace {

TEST(PathRules, AcceptedPathsAndTheirForms) {
    struct Case {
        std::string_view text, display;
    };
    // Near misses of the refusal rules. A broken escape such as "%zz" stays as literal text;
    // "com0" and "COM10" are not device names, because one digit from 1 to 9 is needed; "CON .txt"
    // has a space before the dot; "file~.txt" has no digit after the tilde. In "com\xC2\xB9" "0"
    // the literal is split so that the 0 does not join the hex escape.
    const Case cases[] = {
        {"data\\textures\\a.bin", "data/textures/a.bin"},
        {"data/textures/a.bin", "data/textures/a.bin"},
        {"data%2Ftextures/a.bin", "data/textures/a.bin"},  // decoding comes before splitting
        {"data%5ctextures%5Ca.bin", "data/textures/a.bin"},
        {"%zz.txt", "%zz.txt"},
        {"100%", "100%"},
        {"aux1.dat", "aux1.dat"},
        {"com0", "com0"},
        {"LPT0.txt", "LPT0.txt"},
        {".con", ".con"},
        {"CON .txt", "CON .txt"},
        {"COM10", "COM10"},
        {"com\xC2\xB9" "0", "com\xC2\xB9" "0"},
        {"file~.txt", "file~.txt"},
        {"~a", "~a"},
        {".name", ".name"},
        {"Caf%C3%A9/\xC3\x89T\xC3\x89.txt", "Caf\xC3\xA9/\xC3\x89T\xC3\x89.txt"},
        {"conin", "conin"},
        {"CONOUT.txt", "CONOUT.txt"},
        {"CONIN$x", "CONIN$x"},
    };
    for (const auto& c : cases) {
        auto p = validate_relative_path(c.text);
        // The text after the macro is evaluated on failure alone, so error() is not read from a
        // result that holds a path.
        ASSERT_TRUE(p) << c.text << ": " << p.error().chain();
        EXPECT_EQ(p->display_path(), c.display) << c.text;
    }
    const auto p = *validate_relative_path("Data\\Sub%20Dir/File.BIN");
    // The key lowers ASCII letters, while the segments and the joined path below keep the
    // published case.
    EXPECT_EQ(p.path_key(), "data/sub dir/file.bin");
    EXPECT_EQ(p.segments(), (std::vector<std::string_view>{"Data", "Sub Dir", "File.BIN"}));
    EXPECT_EQ(p.under("/games/client"), std::filesystem::path("/games/client/Data/Sub Dir/File.BIN"));
    // Only ASCII letters fold: É and é stay different files.
    EXPECT_EQ(validate_relative_path("\xC3\x89.txt")->path_key(), "\xC3\x89.txt");
}

TEST(PathRules, RefusedPathsWithTheFirstFailingRule) {
    struct Case {
        std::string_view text, message;
    };
    // Escapes are refused by what they decode to: "..%5C..%5Cgame.exe" splits into ".." segments,
    // and "%C0%AF", an overlong form of a slash, is not valid UTF-8. Suffix rules apply to
    // directories as well as to the file name, as "dir./x" shows. A device name is recognised by
    // the part before the first dot, so "nul.tar.gz" is refused too.
    const Case cases[] = {
        {"%FF.txt", "path is not valid UTF-8: "},
        {"a/%C0%AF", "path is not valid UTF-8: "},
        {"", "path is empty or absolute: "},
        {"/x", "path is empty or absolute: "},
        {"\\x", "path is empty or absolute: "},
        {"%2Fx", "path is empty or absolute: "},
        {"a//b", "path contains an unsafe segment: "},
        {"a/", "path contains an unsafe segment: "},
        {"./a", "path contains an unsafe segment: "},
        {"../../game.exe", "path contains an unsafe segment: "},
        {"..%5C..%5Cgame.exe", "path contains an unsafe segment: "},
        {"a/../b", "path contains an unsafe segment: "},
        {"C:/x", "path contains invalid Windows characters: "},
        {"C:x", "path contains invalid Windows characters: "},
        {"a\"b", "path contains invalid Windows characters: "},
        {"a*", "path contains invalid Windows characters: "},
        {"a<b", "path contains invalid Windows characters: "},
        {"a>b", "path contains invalid Windows characters: "},
        {"a?b", "path contains invalid Windows characters: "},
        {"a|b", "path contains invalid Windows characters: "},
        {"a%00b", "path contains invalid Windows characters: "},
        {"a%1Fb", "path contains invalid Windows characters: "},
        {"a%7Fb", "path contains invalid Windows characters: "},
        {"a\xC2\x85" "b", "path contains invalid Windows characters: "},  // U+0085, a C1 control
        {"name.", "path contains a Windows-normalized suffix: "},
        {"name ", "path contains a Windows-normalized suffix: "},
        {"dir./x", "path contains a Windows-normalized suffix: "},
        {"PROGRA~1/x", "path looks like an 8.3 short name: "},
        {"file~2.txt", "path looks like an 8.3 short name: "},
        {"aux.dat", "path contains a reserved Windows name: "},
        {"Aux", "path contains a reserved Windows name: "},
        {"lpt9.log", "path contains a reserved Windows name: "},
        {"CLOCK$", "path contains a reserved Windows name: "},
        {"dir/nul.tar.gz", "path contains a reserved Windows name: "},
        {"con", "path contains a reserved Windows name: "},
        {"prn.txt", "path contains a reserved Windows name: "},
        {"COM1", "path contains a reserved Windows name: "},
        // Superscript digits name the same devices as 1, 2 and 3.
        {"com\xC2\xB9.txt", "path contains a reserved Windows name: "},
        {"COM%C2%B2", "path contains a reserved Windows name: "},
        {"Lpt\xC2\xB3", "path contains a reserved Windows name: "},
        // The console's names, which Windows opens as devices too.
        {"CONIN$", "path contains a reserved Windows name: "},
        {"conout$.txt", "path contains a reserved Windows name: "},
        {"dir/ConOut$", "path contains a reserved Windows name: "},
        // The first failing segment decides, whatever later segments hold.
        {"a./b:c", "path contains a Windows-normalized suffix: "},
    };
    for (const auto& c : cases) {
        auto p = validate_relative_path(c.text);
        ASSERT_FALSE(p) << c.text;
        // The refused text is quoted undecoded, so "a%00b" puts no NUL byte into the message.
        EXPECT_EQ(p.error().message(), std::string(c.message) + std::string(c.text)) << c.text;
    }
}

// Windows' lengths are counted in UTF-16 units: a name of at most 255, and a path that a
// drive's root ("\\?\C:\", within 32,767) can still hold.
TEST(PathRules, LengthsAsWindowsCountsThem) {
    const auto repeat = [](std::string_view part, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += part;
        return s;
    };
    // 127 segments of 255 units and their separators take 32,512 units.
    const std::string long_dirs = repeat(repeat("a", 255) + "/", 127);
    // Both messages end in the full published text, which is appended in the loop below.
    const std::string name_rule = "path contains a name longer than Windows allows (255 UTF-16 units): ";
    const std::string path_rule = "path is longer than a Windows client directory can hold: ";
    // A character beyond the BMP takes two units, so 127 of them make 254 and 128 make 256. The
    // longest path is 32,512 + 248 = 32,760 units, which with the 7 of the drive's root gives
    // 32,767; one more letter is refused. The last case has segments of at most 8 letters, so the
    // path rule alone can refuse it.
    const struct {
        const char* what;
        std::string text;
        std::string message;  // empty: accepted
    } cases[] = {
        {"255 ASCII letters", repeat("a", 255), ""},
        {"256 ASCII letters", repeat("a", 256), name_rule},
        {"255 two-byte letters", repeat("\xC3\xA9", 255), ""},
        {"256 two-byte letters", "dir/" + repeat("\xC3\xA9", 256), name_rule},
        {"127 characters beyond the BMP (254 units)", repeat("\xF0\x9F\x8E\xAE", 127), ""},
        {"128 characters beyond the BMP (256 units)", repeat("\xF0\x9F\x8E\xAE", 128), name_rule},
        {"percent-escaped, counted once decoded", repeat("%61", 255), ""},
        {"a path of 32,760 units", long_dirs + repeat("b", 248), ""},
        {"a path of 32,761 units", long_dirs + repeat("b", 249), path_rule},
        {"40,000 characters", repeat("abcdefgh/", 4444) + "abcd", path_rule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = validate_relative_path(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(p) << p.error().chain();
        } else {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().message(), c.message + c.text);
        }
    }
}

TEST(PathRules, TheFoldedKeyFoldsBeyondAscii) {
    EXPECT_EQ(validate_relative_path("\xC3\x84rger.DAT")->folded_key(), "\xC3\xA4rger.dat");
    // The Kelvin sign takes three bytes and "k" takes one, so a folded key can be shorter than its
    // path.
    EXPECT_EQ(validate_relative_path("\xE2\x84\xAA")->folded_key(), "k");  // the Kelvin sign
    EXPECT_EQ(validate_relative_path("\xCF\x82/\xCE\xA3")->folded_key(), "\xCF\x83/\xCF\x83");  // final and capital sigma
    EXPECT_EQ(validate_relative_path("\xF0\x90\x90\x80")->folded_key(), "\xF0\x90\x90\xA8");  // Deseret, beyond the BMP
    EXPECT_EQ(validate_relative_path("\xC3\x89.txt")->path_key(), "\xC3\x89.txt");  // the path key stays ASCII-only
}

TEST(PathKeySet, FoldsAsciiCaseOnlyAndGrows) {
    // The set is made with 2 and then takes 100 paths, so that number is no upper limit.
    PathKeySet set(2);
    const std::vector<std::string> paths = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 100; ++i) v.push_back("Dir/File" + std::to_string(i));
        return v;
    }();
    for (const auto& p : paths) EXPECT_TRUE(set.insert(p));
    EXPECT_EQ(set.size(), 100u);
    // insert() answers false for a key already present; here "dir/FILE42" folds onto "Dir/File42".
    EXPECT_FALSE(set.insert("dir/FILE42"));
    EXPECT_TRUE(set.contains("DIR/file99"));
    EXPECT_FALSE(set.contains("Dir/File100"));
    EXPECT_TRUE(set.insert("\xC3\x89"));
    EXPECT_TRUE(set.insert("\xC3\xA9"));  // É and é are different files
}

TEST(ProtectedPaths, InternalStorageAndTopLevelNames) {
    const std::optional<std::string> exe = "kestrum.exe";
    // The name of the executable and the fixed names are compared without regard to ASCII case,
    // and ".patcher" is protected both by itself and with everything below it.
    for (const char* p : {"PATCHER.LOG", ".Patcher/state.json", ".patcher", "patcher-config.json", "Swapling.EXE",
                          "KESTRUM.exe"}) {
        auto r = check_protected_path(*validate_relative_path(p), exe);
        ASSERT_FALSE(r) << p;
        // The message keeps the case as published, since it shows the display path and not the key
        // used for the comparison.
        EXPECT_EQ(r.error().message(), "manifest targets a protected patcher path: " + std::string(p));
    }
    EXPECT_EQ(check_protected_path(*validate_relative_path(".patcher\\trust.json"), exe).error().message(),
              "manifest targets a protected patcher path: .patcher/trust.json");
    // Protection covers the top level and whole names: the same names inside "data", or with a
    // further extension, are ordinary files.
    for (const char* p : {"data/patcher.log", "data/.patcher/x", "patcher.log.bak", "kestrum.exe.old"}) {
        EXPECT_TRUE(check_protected_path(*validate_relative_path(p), exe)) << p;
    }
    // Without a known executable name only the fixed names are protected.
    EXPECT_TRUE(check_protected_path(*validate_relative_path("Kestrum.exe"), std::nullopt));
}

}  // namespace
}  // namespace kestrum::core
