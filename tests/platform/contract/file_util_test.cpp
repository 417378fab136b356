/*
 * Runs hash_file, write_json_file and write_json_text on real files in temporary directories.
 * Hashes are compared with sha256_hex over the same bytes in memory, and written JSON is read back
 * and compared as exact text. The write tests rely on the document going first to the target's
 * name plus .tmp and then being renamed over the target; they block one step or the other to see
 * what a failure leaves behind or reports.
 */
#include "platform/file_util.hpp"

#include <gtest/gtest.h>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::platform {
namespace {

// The order in json_fields is the key order in the expected texts, so swapping the entries breaks
// the exact comparisons.
struct Doc {
    std::uint32_t schema = 1;
    std::string name;
    static constexpr auto json_fields() { return std::tuple{json::req("schema", &Doc::schema), json::req("name", &Doc::name)}; }
};

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashFile, StreamsFilesLargerThanItsBuffer) {
    test::TempDir dir;
    // 3145745 bytes, an odd length, so a buffer of any even size ends on a partial read.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, a prime, so neighbouring power-of-two chunks differ and
    // a repeated or swapped one changes the hash.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    test::write_file(dir / "big.bin", big);
    test::write_file(dir / "empty.bin", "");
    EXPECT_EQ(*hash_file(dir / "big.bin"), sha256_hex(big));
    EXPECT_EQ(*hash_file(dir / "empty.bin"), kEmpty);
}

TEST(HashFile, FailuresNameThePath) {
    test::TempDir dir;
    auto missing = hash_file(dir / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot open " + path_to_utf8(dir / "missing.bin"));
    EXPECT_NE(missing.error().cause(), nullptr);

    auto directory = hash_file(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "cannot open " + path_to_utf8(dir.path()));
}

TEST(WriteJsonFile, CreatesParentsReplacesAndOverwritesLeftoverTemp) {
    test::TempDir dir;
    const auto target = dir / "a/b/state.json";
    ASSERT_TRUE(write_json_file(target, Doc{1, "x"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":1,"name":"x"})");

    // 47 bytes against the document's 23: writing over it without truncating would leave its tail
    // behind the JSON.
    test::write_file(dir / "a/b/state.json.tmp", "stale leftover that is longer than the document");
    ASSERT_TRUE(write_json_file(target, Doc{2, "y"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":2,"name":"y"})");
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/state.json.tmp"));

    // A second hard link of an outside file at the temporary name is left as it was.
    test::write_file(dir / "outside", "outside");
    std::filesystem::create_hard_link(dir / "outside", dir / "a/b/state.json.tmp");
    ASSERT_TRUE(write_json_file(target, Doc{3, "z"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":3,"name":"z"})");
    EXPECT_EQ(test::read_file(dir / "outside"), "outside");
}

TEST(WriteJsonFile, FailureLeavesThePreviousFileIntact) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(write_json_file(target, Doc{1, "old"}));
    // A directory where the temporary file must go makes the write fail before the rename.
    std::filesystem::create_directory(dir / "state.json.tmp");
    EXPECT_FALSE(write_json_file(target, Doc{1, "new"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":1,"name":"old"})");
}

TEST(WriteJsonFile, FailedRenameNamesTheTarget) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    // A file cannot be renamed over a directory, so the temporary is written and only the last
    // step fails.
    std::filesystem::create_directories(target / "in the way");
    auto r = write_json_text(target, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot replace " + path_to_utf8(target));
    EXPECT_NE(r.error().cause(), nullptr);
}

TEST(WriteJsonFile, PathsWithoutParentOrName) {
    EXPECT_EQ(write_json_text("state.json", "{}").error().message(), "JSON path has no parent");
    test::TempDir dir;
    // A name that is no text: a byte that UTF-8 never uses, or half of a UTF-16 pair.
#ifdef _WIN32
    const std::filesystem::path not_text = std::wstring(L"\xD800.json");
#else
    const std::filesystem::path not_text = "\xFF.json";
#endif
    EXPECT_EQ(write_json_text(dir.path() / not_text, "{}").error().message(), "JSON path has no file name");
    // filename() of this path is "..", not empty, so a test for emptiness alone would let it
    // through.
    EXPECT_EQ(write_json_text(dir.path() / "..", "{}").error().message(), "JSON path has no file name");
}

}  // namespace
}  // namespace kestrum::platform
