/*
 * Exercises writing JSON to disk through a temporary file beside the target, named after it with
 * ".tmp" added. The tests look at the target's content after success and failure, and at the paths
 * refused.
 */
#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kestrum {
namespace {

struct Doc {
    std::uint32_t schema = 1;
    std::string name;
    static constexpr auto json_fields() { return std::tuple{json::req("schema", &Doc::schema), json::req("name", &Doc::name)}; }
};

TEST(WriteJsonFile, CreatesParentsReplacesAndOverwritesLeftoverTemp) {
    test::TempDir dir;
    const auto target = dir / "a/b/state.json";
    ASSERT_TRUE(write_json_file(target, Doc{1, "x"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":1,"name":"x"})");

    // The leftover is longer than the new document, so a write that failed to truncate it would
    // leave a stale tail in the result.
    test::write_file(dir / "a/b/state.json.tmp", "stale leftover that is longer than the document");
    ASSERT_TRUE(write_json_file(target, Doc{2, "y"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":2,"name":"y"})");
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/state.json.tmp"));
}

TEST(WriteJsonFile, FailureLeavesThePreviousFileIntact) {
    test::TempDir dir;
    const auto target = dir / "state.json";
    ASSERT_TRUE(write_json_file(target, Doc{1, "old"}));
    // A directory where the temporary file must go makes the write fail before the rename.
    std::filesystem::create_directory(dir / "state.json.tmp");
    // The old content must survive because the target is only replaced by the final rename.
    EXPECT_FALSE(write_json_file(target, Doc{1, "new"}));
    EXPECT_EQ(test::read_file(target), R"({"schema":1,"name":"old"})");
}

TEST(WriteJsonFile, PathsWithoutParentOrName) {
    // A bare file name has an empty parent path, which is refused rather than taken as the current
    // directory.
    EXPECT_EQ(write_json_text("state.json", "{}").error().message(), "JSON path has no parent");
    test::TempDir dir;
    // A name that is not valid UTF-8 and a final ".." are both treated as no file name.
    EXPECT_EQ(write_json_text(dir.path() / "\xFF.json", "{}").error().message(), "JSON path has no file name");
    EXPECT_EQ(write_json_text(dir.path() / "..", "{}").error().message(), "JSON path has no file name");
}

}  // namespace
}  // namespace kestrum
