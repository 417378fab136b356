/*
 * Exercises the cache that lets a later check accept a file by size and time instead of hashing
 * it. modified_millis converts a platform time to the stored unit, save_local_state writes it with
 * size and digest, load_local_state reads the record back, and cache_verdict compares a file with
 * it. Loading is lenient, since an unusable cache counts as empty, while saving fails if an
 * installed file cannot be read. The last test takes files through the whole round trip.
 */
#include "patcher/cache.hpp"

#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::patcher {
namespace {

using core::CheckOutcome;
using core::FileCheck;
using core::ManifestEntry;
using core::validate_relative_path;
// The tick count at 1970, from which the times below are offset; 10'000 ticks make one
// millisecond.
constexpr std::uint64_t E = platform::kUnixEpochTicks;

// The name must pass validate_relative_path, because the result is dereferenced at once. The
// modification time keeps its default unless the test sets it.
FileCheck check(const std::string& name, const std::string& hash, std::uint64_t size, CheckOutcome outcome) {
    return FileCheck{ManifestEntry{name, hash, size, *validate_relative_path(name)}, outcome};
}

TEST(ModifiedMillis, WholeMillisecondsSince1970) {
    EXPECT_EQ(modified_millis(0), 0u);
    // Times before 1970 become 0; a bare unsigned subtraction would wrap to a huge value.
    EXPECT_EQ(modified_millis(E - 1), 0u);
    EXPECT_EQ(modified_millis(E), 0u);
    EXPECT_EQ(modified_millis(E + 9'999), 0u);
    EXPECT_EQ(modified_millis(E + 10'000), 1u);
    // The extra 1'234'567 ticks are 123.4567 ms and are cut, not rounded, to 123.
    EXPECT_EQ(modified_millis(E + 1'700'000'000ULL * 10'000'000 + 1'234'567), 1'700'000'000'123ULL);
    EXPECT_EQ(modified_millis(~0ULL), static_cast<json::u128>((~0ULL - E) / 10'000));
}

TEST(LoadLocalState, UnusableFilesAreAnEmptyCache) {
    test::TempDir dir;
    const auto path = dir / "state.json";
    EXPECT_TRUE(load_local_state(path).files.empty());
    const std::string h(64, 'a');
    // Among these are text that is no JSON, another schema number, missing members, a negative
    // time and a digest of the wrong form. The 300'000 open brackets must be refused without
    // exhausting the stack.
    for (const std::string& bad : std::vector<std::string>{"garbage", R"({"schema":2,"files":{}})", R"({"schema":1})",
                            R"({"schema":1,"files":{"a":{"sha256":")" + h + R"(","size":1}}})",
                            R"({"schema":1,"files":{"a":{"sha256":")" + h + R"(","size":1,"modified_millis":-1}}})",
                            R"({"schema":1,"files":{"a":["x",1,2],"a":["x",1,2]}})",
                            R"({"schema":1,"files":{"a":["not a digest",1,2]}})",
                            R"({"schema":1,"files":)" + std::string(300000, '[')}) {
        test::write_file(path, bad);
        EXPECT_TRUE(load_local_state(path).files.empty()) << bad;
    }
    // Objects may also be written as arrays in member order: schema and files outside, digest,
    // size and time inside. The time is 2^128 - 1, the largest value the field can hold.
    test::write_file(path, R"([1,{"data/a.bin":[")" + h + R"(",5,340282366920938463463374607431768211455]}])");
    const auto state = load_local_state(path);
    ASSERT_EQ(state.files.size(), 1u);
    EXPECT_EQ(state.files.at("data/a.bin").modified_millis, ~json::u128{0});
}

TEST(CacheVerdict, SizeAndTimeDecideWhetherTheRecordedDigestHolds) {
    LocalState cache;
    const std::string h(64, 'c');
    cache.files["data/a.bin"] = CachedFile{h, 10, 1234};
    // Size and time must both match the record (10 and 1234) before the digest counts; then it
    // decides between Same and Other. Size 11, time 1235 or an unrecorded key gives Unknown
    // whatever the digest.
    const struct {
        std::string key, hash;
        std::uint64_t size;
        json::u128 modified;
        CacheVerdict want;
    } cases[] = {
        {"data/a.bin", std::string(64, 'C'), 10, 1234, CacheVerdict::Same},  // digest case ignored
        {"data/a.bin", std::string(64, 'd'), 10, 1234, CacheVerdict::Other},  // republished file
        {"data/a.bin", h, 11, 1234, CacheVerdict::Unknown},
        {"data/a.bin", h, 10, 1235, CacheVerdict::Unknown},
        {"data/b.bin", h, 10, 1234, CacheVerdict::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache_verdict(cache, c.key, c.hash, c.size, c.modified), c.want) << c.key << " " << c.hash;
    }
}

TEST(SaveLocalState, NonIgnoredEntriesUnderLowerCaseKeysInByteOrder) {
    test::TempDir dir;
    test::write_file(dir / "Zeta.bin", "z");
    test::write_file(dir / "data/Alpha.bin", "aa");
    test::write_file(dir / "ignored.cfg", "mine");
    test::write_file(dir / "old.bin", "1960");
    // This differs from the time given to checks[0] below, so the saved number shows which of the
    // two was used.
    test::set_modified_time(dir / "Zeta.bin", 1'600'000'000, 0);
    // The nanoseconds are cut to 987 ms, giving 1700000000987 in the saved text.
    test::set_modified_time(dir / "data/Alpha.bin", 1'700'000'000, 987'654'321);
    test::set_modified_time(dir / "old.bin", -315'619'200, 0);  // 1960

    std::vector<FileCheck> checks{
        check("Zeta.bin", std::string(64, 'A'), 1, CheckOutcome::Verified),
        check("data/Alpha.bin", std::string(64, 'b'), 2, CheckOutcome::NeedsDownload),
        check("ignored.cfg", std::string(64, 'c'), 4, CheckOutcome::Ignored),
        check("old.bin", std::string(64, 'd'), 4, CheckOutcome::NeedsDownload),
    };
    // A verified file keeps the time read when it was checked; installed files are read again.
    checks[0].modified_millis = 1'650'000'000'123ULL;
    const auto state_path = dir / ".patcher/state.json";
    ASSERT_TRUE(save_local_state(state_path, dir.path(), checks));
    const std::string text = test::read_file(state_path);
    EXPECT_EQ(text.find("ignored"), std::string::npos);
    // Zeta.bin is first in the list but last in the file: order follows the lowered keys. A
    // missing key would give npos, the largest position; the full match for zeta.bin below covers
    // that case for the last key.
    EXPECT_LT(text.find("\"data/alpha.bin\""), text.find("\"old.bin\""));
    EXPECT_LT(text.find("\"old.bin\""), text.find("\"zeta.bin\""));
    EXPECT_NE(text.find(R"("zeta.bin":{"sha256":")" + std::string(64, 'a') + R"(","size":1,"modified_millis":1650000000123})"),
              std::string::npos) << text;
    EXPECT_NE(text.find(R"("data/alpha.bin":{"sha256":")" + std::string(64, 'b') +
                        R"(","size":2,"modified_millis":1700000000987})"),
              std::string::npos) << text;

    // The 1960 file is cached at 0 and keeps matching while its time stays before 1970.
    const auto loaded = load_local_state(state_path);
    EXPECT_EQ(loaded.files.size(), 3u);
    EXPECT_EQ(loaded.files.at("old.bin").modified_millis, 0u);
    const auto info = *platform::file_info(dir / "old.bin", platform::Follow::Yes);
    EXPECT_EQ(cache_verdict(loaded, "old.bin", std::string(64, 'd'), 4, modified_millis(info.modified)),
              CacheVerdict::Same);

    // An installed file that is gone fails the save and leaves the previous cache as it was.
    std::filesystem::remove(dir / "old.bin");
    // old.bin is marked NeedsDownload, so the save reads its time from the disk, and that read
    // fails here.
    EXPECT_FALSE(save_local_state(state_path, dir.path(), checks));
    EXPECT_EQ(test::read_file(state_path), text);
}

}  // namespace
}  // namespace kestrum::patcher
