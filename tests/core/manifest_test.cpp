/*
 * Tests the way from the published JSON lists to checked manifests. The readers accept entries as
 * objects or as positional arrays; validation then checks hashes, paths and duplicates in
 * published order and keeps the published text beside the decoded path. A validated manifest is in
 * turn what the delete list is checked against and what the total size is added up from. Most
 * refusals are compared by their exact message, because that text tells which rule came first.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>

namespace kestrum::core {
namespace {

const std::string kHash(64, 'a');

// Size 1 and a well-formed hash for each entry, so that a refusal can come from the names alone.
std::vector<PatchFile> files(std::initializer_list<std::string_view> names) {
    std::vector<PatchFile> out;
    for (auto n : names) out.push_back(PatchFile{std::string(n), 1, kHash});
    return out;
}

TEST(FilesJson, ObjectAndArrayFormsAndReaderErrors) {
    // The first entry is an object with an unknown member, which is ignored; the second gives
    // name, size and hash by position, with the largest 64-bit size.
    auto ok = parse_files_json(R"([{"fileName":"a.bin","size":3,"hash":")" + kHash +
                               R"(","extra":1},["b.bin",18446744073709551615,")" + kHash + R"("]] )");
    ASSERT_TRUE(ok) << ok.error().chain();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].file_name, "b.bin");
    EXPECT_EQ((*ok)[1].size, 18446744073709551615u);

    struct Case {
        std::string doc, cause;
    };
    const Case cases[] = {
        {R"([{"fileName":"a","size":1}])", "missing field `hash`"},
        {R"([{"fileName":"a","fileName":"b","size":1,"hash":"x"}])", "duplicate field `fileName`"},
        {R"([{"fileName":"a","size":-1,"hash":"x"}])", "invalid value: -1"},
        {R"([{"fileName":"a","size":"1","hash":"x"}])", "invalid type: string"},
        {R"([] [])", "trailing characters at line 1 column 4"},
        {R"({"fileName":"a"})", "invalid type: object, expected an array"},
    };
    // The outer message is the same in each case and the reason sits in the cause. The cause is
    // compared by its beginning, since a position may follow it.
    for (const auto& c : cases) {
        auto r = parse_files_json(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message(), "files.json is not valid JSON");
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_TRUE(r.error().cause()->message().starts_with(c.cause)) << r.error().chain();
    }

    auto deletes = parse_files_delete_json(R"([{"fileName":"old.bin"},["older.bin"]])");
    ASSERT_TRUE(deletes);
    EXPECT_EQ((*deletes)[1].file_name, "older.bin");
    EXPECT_EQ(parse_files_delete_json(R"([{}])").error().chain(),
              "files_delete.json is not valid JSON: missing field `fileName` at line 1 column 4");
}

TEST(ValidateManifest, KeepsOrderAndPublishedText) {
    // "Data%20X\\A.bin" has to survive as the name, while the path holds its decoded form "Data
    // X/A.bin". The zero size of the second entry is valid.
    std::vector<PatchFile> in{{"Data%20X\\A.bin", 5, std::string(64, 'F')}, {"b", 0, kHash}};
    auto m = validate_manifest(in);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[0].name, "Data%20X\\A.bin");
    EXPECT_EQ((*m)[0].hash, std::string(64, 'F'));  // case kept as published
    EXPECT_EQ((*m)[0].path.display_path(), "Data X/A.bin");
    EXPECT_EQ((*m)[1].size, 0u);
    EXPECT_TRUE(validate_manifest({})->empty());
}

TEST(ValidateManifest, RefusesBadHashesPathsAndDuplicates) {
    struct Case {
        std::vector<PatchFile> files;
        std::string message;
    };
    // Duplicates are found on the decoded and folded path, but the message quotes the later entry
    // as published: "a%2Fb" then "a/b" reports "a/b". In the last case the second "x" is both a
    // duplicate and badly hashed, and the hash is reported, so it is checked first. The split
    // literals end a hex escape before a letter that would otherwise belong to it.
    const Case cases[] = {
        {{{"a", 1, std::string(63, 'a')}}, "invalid SHA-256 value"},
        {{{"a", 1, std::string(65, 'a')}}, "invalid SHA-256 value"},
        {{{"a", 1, std::string(63, 'a') + "g"}}, "invalid SHA-256 value"},
        {{{"a", 1, kHash}, {"../b", 1, kHash}}, "path contains an unsafe segment: ../b"},
        {files({"Data/A.bin", "data/a.BIN"}), "manifest contains duplicate path: data/a.BIN"},
        {files({"a\\b", "a/b"}), "manifest contains duplicate path: a/b"},
        {files({"a%2Fb", "a/b"}), "manifest contains duplicate path: a/b"},
        // Names that a case-insensitive volume keeps as one file, beyond ASCII.
        {files({"\xC3\x84rger.dat", "x", "\xC3\xA4rger.dat"}), "manifest contains duplicate path: \xC3\xA4rger.dat"},
        {files({"Dir/\xCE\xA3.txt", "dir/\xCF\x82.TXT"}), "manifest contains duplicate path: dir/\xCF\x82.TXT"},
        {files({"kelvin", "\xE2\x84\xAA" "elvin"}), "manifest contains duplicate path: \xE2\x84\xAA" "elvin"},
        // The first failure in published order wins.
        {{{"x", 1, kHash}, {"x", 1, "bad"}, {"../y", 1, kHash}}, "invalid SHA-256 value"},
    };
    for (const auto& c : cases) {
        auto r = validate_manifest(c.files);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(ValidateManifest, SizeLimitIsCheckedBeforeAnyEntry) {
    std::vector<PatchFile> at_limit(kMaxManifestFiles);
    // Numbered names keep the entries distinct, so the list at the limit can pass as a whole.
    for (std::size_t i = 0; i < at_limit.size(); ++i) at_limit[i] = PatchFile{"f" + std::to_string(i), 1, kHash};
    auto over = at_limit;
    over.push_back(PatchFile{"../bad", 1, "bad"});  // would fail on its own, but the count is checked first
    EXPECT_EQ(validate_manifest(std::move(over)).error().message(), "manifest contains too many files");
    auto ok = validate_manifest(std::move(at_limit));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), kMaxManifestFiles);
}

TEST(ValidateDeletes, DropsRepeatsAndRefusesConflicts) {
    const auto manifest = *validate_manifest(files({"keep/A.bin"}));
    const std::optional<std::string> exe = "kestrum.exe";

    // Four requests become two paths: "OLD.bin" and the second "old.bin" fold onto the first,
    // whose spelling is kept. A repeat is harmless here, unlike in the manifest, where it is an
    // error.
    auto ok = validate_deletes({{"old.bin"}, {"OLD.bin"}, {"other%2Fx.bin"}, {"old.bin"}}, manifest, exe);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].display_path(), "old.bin");
    EXPECT_EQ((*ok)[1].display_path(), "other/x.bin");

    EXPECT_EQ(validate_deletes({{"KEEP\\a.bin"}}, manifest, exe).error().message(),
              "path appears in both files.json and files_delete.json: KEEP\\a.bin");
    EXPECT_EQ(validate_deletes({{"Kestrum.exe"}}, manifest, exe).error().message(),
              "manifest targets a protected patcher path: Kestrum.exe");
    // This message shows the decoded path with forward slashes, whereas the conflict message above
    // quotes the entry as published.
    EXPECT_EQ(validate_deletes({{".patcher\\state.json"}}, manifest, exe).error().message(),
              "manifest targets a protected patcher path: .patcher/state.json");
    EXPECT_EQ(validate_deletes({{"a/"}}, manifest, exe).error().message(), "path contains an unsafe segment: a/");

    // Beyond ASCII too: deleting the other spelling would take the installed file.
    const auto accented = *validate_manifest(files({"\xC3\x84rger.dat", "\xC3\x89.txt"}));
    EXPECT_EQ(validate_deletes({{"old.bin"}, {"\xC3\xA4rger.DAT"}}, accented, exe).error().message(),
              "path appears in both files.json and files_delete.json: \xC3\xA4rger.DAT");
    EXPECT_TRUE(validate_deletes({{"E.txt"}, {"\xC3\xA9.bin"}}, accented, exe));
}

// Folding joins upper and lower case but does not strip accents: "\xC3\x89.txt" and "E.txt" name
// two files and must both be accepted.
TEST(ValidateManifest, NamesThatDifferBeyondAsciiCaseAreDistinct) {
    EXPECT_TRUE(validate_manifest(files({"\xC3\x89.txt", "E.txt", "\xC3\xA8.txt", "\xC3\x84rger/a", "Arger/a"})));
}

TEST(ManifestTotalSize, AddsAndRefusesOverflow) {
    // 2^63 plus 2^63 - 1 is exactly the largest 64-bit value, so this sum still fits.
    std::vector<PatchFile> in{{"a", 1ULL << 63, kHash}, {"b", (1ULL << 63) - 1, kHash}};
    EXPECT_EQ(*manifest_total_size(*validate_manifest(in)), ~0ULL);
    // One byte more would wrap the sum to 0; it has to come back as an error instead.
    in.push_back({"c", 1, kHash});
    EXPECT_EQ(manifest_total_size(*validate_manifest(in)).error().message(), "manifest total size overflow");
}

}  // namespace
}  // namespace kestrum::core
