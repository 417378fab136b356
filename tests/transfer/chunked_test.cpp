#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>

#include "transfer/chunk_list.hpp"
#include "transfer/chunked.hpp"
#include "transfer/download_support.hpp"

namespace kestrum::transfer {
namespace {

using test::Reply;
using namespace std::chrono_literals;

constexpr std::uint32_t KiB = 1024, MiB = 1024 * 1024;
// With min, avg and max equal, cuts fall at multiples of 65,536 bytes, so chunk k starts at k *
// 65536 and a test can name the exact Range headers it expects.
const ChunkerParams kFixed64k{64 * KiB, 64 * KiB, 64 * KiB};
const ChunkerParams kDefault{64 * KiB, 256 * KiB, MiB};

class Chunked : public test::DownloadFixture {
protected:
    // The fixture's threshold is 16 MiB; 1 MiB lets download try the chunked update on files of a
    // few MiB.
    Chunked() { ctx.chunked_min_bytes = MiB; }

    // Publishes a file and its chunk list; returns the list document.
    std::string publish(const std::string& name, const std::string& content, const ChunkerParams& p) {
        // make_chunk_list reads from disk, so the content goes through a scratch file that the
        // next publish overwrites. The list is served under the digest of the content, not under
        // the name, so publishing the same content again replaces its list.
        const auto file = root / "publish.tmp";
        test::write_file(file, content);
        auto list = make_chunk_list(file, p);
        EXPECT_TRUE(list) << list.error().chain();
        server.put("/files/" + name, content);
        server.put("/chunks/" + sha256_hex(content) + ".json", *list);
        return *list;
    }

    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (!r.header("Range").empty()) out.push_back(r.header("Range"));
        }
        return out;
    }

    // Runs chunked_update alone and returns its error chain ("" on success, "declined" when the old
    // copy is not worth it).
    std::string rebuild(const core::ManifestEntry& e, std::optional<OldCopySample> sample = std::nullopt) {
        // Byte counts and recorded requests start from zero here, so they belong to this run
        // alone; pauses is not cleared.
        reset_reporter();
        server.clear_requests();
        std::atomic<std::uint64_t> attempt{0};
        const auto partial = root / "rebuild.part";
        auto st = chunked_update(ctx, e, partial, attempt, *reporter, std::nullopt, std::move(sample));
        // Declined arrives as a success value, not as an error, so it has to be told apart before
        // the checks of a finished file.
        if (st && *st == ChunkedOutcome::Declined) return "declined";
        if (st) {
            // Both counters cover the whole file, reused bytes as well as downloaded ones.
            EXPECT_EQ(attempt.load(), e.size);
            EXPECT_EQ(reporter->bytes_done(), e.size);
            EXPECT_EQ(test::read_file(partial), server_content(e));
        }
        return st ? "" : st.error().chain();
    }

    std::string server_content(const core::ManifestEntry& e) const { return contents_.at(e.name); }

    core::ManifestEntry entry_for(const std::string& name, const std::string& content) {
        contents_[name] = content;
        return entry(name, content);
    }

    // An old copy of `content` with the given 64 KiB chunks rewritten; the Range header of each.
    static std::pair<std::string, std::vector<std::string>> with_chunks_changed(const std::string& content,
                                                                                 const std::vector<std::size_t>& chunks) {
        std::string old = content;
        std::vector<std::string> ranges;
        for (const std::size_t k : chunks) {
            // For k = 1 this rewrites bytes 65536 to 131071 and expects "bytes=65536-131071", as
            // the end of a Range is inclusive. The expected headers hold only for chunks that do
            // not touch: neighbours would be fetched as one run.
            old.replace(k * 64 * KiB, 64 * KiB, pattern(64 * KiB, 100 + k));
            ranges.push_back("bytes=" + std::to_string(k * 64 * KiB) + "-" + std::to_string((k + 1) * 64 * KiB - 1));
        }
        return {old, ranges};
    }

    std::map<std::string, std::string> contents_;
};

TEST_F(Chunked, IdenticalOldFileIsRebuiltWithoutRangeRequests) {
    const std::string content = pattern(3 * MiB + 123);
    publish("data/world.pak", content, kDefault);
    test::write_file(ctx.client_dir / "data/world.pak", content);
    const auto e = entry_for("data/world.pak", content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "data/world.pak"), content);
    // All 3 * 1048576 + 123 = 3145851 bytes are found in the old copy, so neither a part nor the
    // whole file is asked for.
    EXPECT_TRUE(ranges().empty());
    EXPECT_EQ(server.count("/files/data/world.pak"), 0u);
    EXPECT_NE(read_log().find("[INFO] chunked update data/world.pak: reused 3145851 bytes, downloaded 0 bytes"),
              std::string::npos)
        << read_log();
    EXPECT_EQ(reporter->bytes_done(), content.size());
}

TEST_F(Chunked, ChangeInTheLastMegabyteIsOneRangeRequest) {
    const std::string content = pattern(4 * MiB);
    std::string old = content;
    const std::string changed = pattern(MiB, 9);
    old.replace(3 * MiB, MiB, changed);
    publish("a.pak", content, kFixed64k);
    test::write_file(ctx.client_dir / "a.pak", old);
    const auto e = entry_for("a.pak", content);
    EXPECT_EQ(rebuild(e), "");
    // The last MiB is 16 chunks in a row, and they are joined into one request, from 3 * 1048576 =
    // 3145728 to 4 * 1048576 - 1 = 4194303.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=3145728-4194303"}));
    for (const auto& r : server.requests()) {
        if (!r.header("Range").empty()) {
            // A range counts bytes of the encoded form, so a compressed answer would not line up
            // with offsets in the file.
            EXPECT_EQ(r.header("Accept-Encoding"), "identity");
        }
    }
}

TEST_F(Chunked, ScatteredRunsAreRequestedTogetherAndWrittenInOrder) {
    const std::string content = pattern(4 * MiB);
    // Nine separate runs: more than the requests kept in flight.
    const auto [old, wanted] = with_chunks_changed(content, {1, 8, 15, 22, 29, 36, 43, 50, 57});
    publish("s.pak", content, kFixed64k);
    // Every answer is slow to start: one after another, the runs would take 2.7 s.
    server.script("/files/s.pak", {Reply{.body = content, .stall = 300ms}});
    test::write_file(ctx.client_dir / "s.pak", old);
    const auto e = entry_for("s.pak", content);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rebuild(e), "");
    // Even two at a time would need five rounds of 300 ms, 1.5 s, so the limit proves that
    // requests overlap without fixing how many.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
    const auto asked = ranges();
    EXPECT_EQ(asked.size(), wanted.size());
    // Overlapping requests may reach the server in any order, so they are compared as sets.
    EXPECT_EQ(std::set(asked.begin(), asked.end()), std::set(wanted.begin(), wanted.end()));
}

// A rebuild's Range runs are transfers of the session's loop: with other files downloading
// beside it, the server never has more requests in hand than the bound, the runs included.
TEST_F(Chunked, TheRunsCountAgainstTheBoundOfTransfersWithTheOtherFiles) {
    const std::string content = pattern(4 * MiB);
    const auto [old, wanted] = with_chunks_changed(content, {1, 8, 15, 22, 29, 36, 43, 50, 57});
    publish("s.pak", content, kFixed64k);
    test::write_file(ctx.client_dir / "s.pak", old);
    // Every answer is slow to start, so that whatever is sent at once is answered at once.
    server.script("/files/s.pak", {Reply{.body = content, .stall = 40ms}});
    std::vector<core::ManifestEntry> files{entry_for("s.pak", content)};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string body = pattern(30'000 + i, i);
        server.script("/files/" + name, {Reply{.body = body, .stall = 40ms}});
        files.push_back(entry_for(name, body));
    }
    std::vector<const core::ManifestEntry*> entries;
    for (const auto& f : files) entries.push_back(&f);
    server.clear_requests();
    for (const std::size_t bound : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE("downloadConcurrency " + std::to_string(bound));
        std::filesystem::remove_all(ctx.staging_dir);
        ctx.dirs = std::make_shared<DownloadDirs>();
        reset_reporter();
        server.clear_requests();
        ASSERT_TRUE(download_files(ctx, entries, bound, *reporter, nullptr)) << read_log();
        for (const auto& f : files) EXPECT_EQ(test::read_file(ctx.staging_dir / f.name), server_content(f)) << f.name;
        const auto asked = ranges();
        EXPECT_EQ(std::set(asked.begin(), asked.end()), std::set(wanted.begin(), wanted.end()));
        EXPECT_EQ(server.most_at_once(), bound);
    }
}

// The second run uses up its three attempts after about 0.6 s, the first only after about 1.5 s,
// as pauses are recorded and not slept. The first one's error is still the one expected, so a run
// keeps its attempts after a later one has failed, and the position in the file decides which
// error is reported.
TEST_F(Chunked, TheFirstRunToFailInTheFileIsReportedAndTheRestGivenUp) {
    const std::string content = pattern(4 * MiB);
    const auto [old, r] = with_chunks_changed(content, {2, 10, 20, 30, 40, 50});
    publish("t.pak", content, kFixed64k);
    server.script_by_range("/files/t.pak", [&, r = r](const std::string& range) {
        if (range == r[0]) return Reply{.body = pattern(4 * MiB, 77), .stall = 500ms};  // wrong bytes, late
        if (range == r[1]) return Reply{.body = content, .drop_after = 1000, .stall = 200ms};  // fails first
        if (range == r[2] || range == r[3]) return Reply{.body = content, .stall = 20s};
        return Reply{.body = content};
    });
    test::write_file(ctx.client_dir / "t.pak", old);
    const auto e = entry_for("t.pak", content);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rebuild(e), "downloaded chunk does not match its hash");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the stalled requests were given up
    // Nothing is asked for once a run has failed for good: the fifth run never goes out. A failed
    // run is asked for again like a download.
    const auto asked = ranges();
    // The server may have seen fewer than these four, so the test asks for a subset. Both sides
    // are sets, which gives std::ranges::includes the sorted input it needs.
    const std::set<std::string> first_four(r.begin(), r.begin() + 4);
    EXPECT_TRUE(std::ranges::includes(first_four, std::set(asked.begin(), asked.end())));
    // Three is the fixture's download_retries; wrong bytes use up attempts just as a dropped
    // connection does.
    EXPECT_EQ(std::ranges::count(asked, r[0]), 3);
    EXPECT_EQ(std::ranges::count(asked, r[1]), 3);
}

TEST_F(Chunked, LongRunsOfMissingChunksAreSplitAt32MiB) {
    const std::string content = pattern(41 * MiB);
    // 39 MiB in one stretch are missing, more than the 32 MiB one request may cover, so at least
    // two requests are needed.
    std::string old = content.substr(0, 2 * MiB) + pattern(39 * MiB, 5);
    publish("big.pak", content, kDefault);
    test::write_file(ctx.client_dir / "big.pak", old);
    const auto e = entry_for("big.pak", content);
    EXPECT_EQ(rebuild(e), "");
    const auto rs = ranges();
    ASSERT_GE(rs.size(), 2u);
    const std::regex range("bytes=([0-9]+)-([0-9]+)");
    std::uint64_t covered = 0;
    for (const auto& r : rs) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r, m, range)) << r;
        // Both ends of a Range are inclusive, hence the + 1: "bytes=0-9" is ten bytes.
        const std::uint64_t len = std::stoull(m[2]) - std::stoull(m[1]) + 1;
        EXPECT_LE(len, 32u * MiB) << r;
        covered += len;
    }
    EXPECT_GE(covered, 39u * MiB - MiB);  // chunks around the boundary may be fetched too
}

TEST_F(Chunked, RepeatedContentIsReusedTwiceAndUpperCaseDigestsMatch) {
    const std::string half = pattern(MiB);
    // The old copy holds just one half, so each of its 16 chunks has to fill two places in the new
    // file, 1 MiB apart.
    const std::string content = half + half;
    std::string list = publish("twice.pak", content, kFixed64k);
    // Publish the same list with upper-case chunk digests.
    std::string upper = list;
    const auto chunks_at = upper.find("\"chunks\"");
    // Everything from the key on is put in upper case, which changes the digests but the key as
    // well. The key is then written back over its 8 characters, quotes included, or the list would
    // lack its chunks field.
    for (std::size_t i = chunks_at; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    upper.replace(chunks_at, 8, "\"chunks\"");
    server.put("/chunks/" + sha256_hex(content) + ".json", upper);
    test::write_file(ctx.client_dir / "twice.pak", half);
    const auto e = entry_for("twice.pak", content);
    EXPECT_EQ(rebuild(e), "");
    EXPECT_TRUE(ranges().empty());
}

TEST_F(Chunked, UnusableListsAndServersFailTheRebuild) {
    const std::string content = pattern(2 * MiB);
    const std::string old = content.substr(0, MiB) + pattern(MiB, 4);
    const std::string hash = sha256_hex(content);
    const std::string list = publish("f.pak", content, kFixed64k);
    test::write_file(ctx.client_dir / "f.pak", old);
    const auto e = entry_for("f.pak", content);
    auto with = [&](const std::string& from, const std::string& to) {
        std::string l = list;
        // Changes the first match only. A text that is not in the list makes find return npos and
        // replace throw std::out_of_range, so a case cannot silently run with the unedited list.
        l.replace(l.find(from), from.size(), to);
        return l;
    };
    const std::string second_half = "bytes 1048576-2097151/2097152";  // the one run: the old copy's first half is kept
    // One chunk of 2097152 bytes fits the size and lies under max, so the list itself is accepted
    // and the error comes from the chunk index task.
    const std::string single_chunk = R"({"v":1,"size":2097152,"sha256":")" + hash +
                                     R"(","min":65536,"avg":8388608,"max":16777216,"chunks":[[2097152,")" + hash + R"("]]})";
    struct Case {
        std::string list;
        std::optional<Reply> file_reply;
        std::string chain_start;
    };
    // The two 206 replies carry the wanted Content-Range, but one body is a byte too short
    // (1048575) and the other a byte too long (1048577); both are reported as a short response.
    const Case cases[] = {
        {with("\"v\":1", "\"v\":2"), std::nullopt, "chunk list does not describe this file"},
        {with("\"min\":65536", "\"min\":65535"), std::nullopt, "chunk list does not describe this file"},
        {with("\"size\":2097152", "\"size\":2097153"), std::nullopt, "chunk list does not describe this file"},
        {"{\"v\":1}", std::nullopt, "invalid chunk list: missing field `size`"},
        {single_chunk, std::nullopt, "chunk index task failed"},
        {list, Reply{.body = content, .honor_range = false}, "server does not support Range requests (200 OK)"},
        {list, Reply{.body = content, .content_range = "bytes 0-1/2"}, "unexpected Content-Range bytes 0-1/2"},
        {list, Reply{.body = pattern(2 * MiB, 8)}, "downloaded chunk does not match its hash"},
        {list, Reply{.status = 206, .body = content.substr(MiB, MiB - 1), .content_range = second_half},
         "short Range response"},
        {list, Reply{.status = 206, .body = content.substr(MiB - 1), .content_range = second_half},
         "short Range response"},
        {list, Reply{.body = content, .drop_after = 1000}, "Transferred a partial file"},
    };
    for (const auto& c : cases) {
        server.put("/chunks/" + hash + ".json", c.list);
        server.remove("/files/f.pak");
        if (c.file_reply) {
            server.script("/files/f.pak", {*c.file_reply});
        } else {
            server.put("/files/f.pak", content);
        }
        const std::string got = rebuild(e);
        EXPECT_TRUE(got.starts_with(c.chain_start)) << c.chain_start << "\n  got: " << got;
    }

    // A list the server made as long as it likes: the refusal quotes a short excerpt of it, and so
    // does the log line that reports it.
    server.put("/chunks/" + hash + ".json", R"({"v":1,"size":7.)" + std::string(4'000'000, '0') + "}");
    const std::string refused = rebuild(e);
    EXPECT_TRUE(refused.starts_with("invalid chunk list: invalid value: 7.000")) << refused.substr(0, 300);
    EXPECT_LT(refused.size(), 300u);

    server.remove("/chunks/" + hash + ".json");
    EXPECT_EQ(rebuild(e), "no chunk list published");
    std::filesystem::remove(ctx.client_dir / "f.pak");
    // The chunk list is still gone at this point, yet the missing old copy is what gets reported,
    // so it takes precedence over the list. An empty old copy, below, counts as none.
    EXPECT_EQ(rebuild(e), "no local copy to reuse");
    test::write_file(ctx.client_dir / "f.pak", "");
    EXPECT_EQ(rebuild(e), "no local copy to reuse");
}

TEST_F(Chunked, ServerWithoutRangesFallsBackToTheWholeFile) {
    const std::string content = pattern(2 * MiB);
    publish("g.pak", content, kFixed64k);
    server.script("/files/g.pak", {Reply{.body = content, .honor_range = false}});
    // This MiB is reused and counted before the server's 200 answer ends the rebuild. Left in the
    // progress, it would give 3 MiB for a file of 2.
    test::write_file(ctx.client_dir / "g.pak", content.substr(0, MiB));
    const auto e = entry_for("g.pak", content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "g.pak"), content);
    EXPECT_NE(read_log().find("[INFO] chunked update unavailable for g.pak, using a full download: server does not "
                              "support Range requests (200 OK)"),
              std::string::npos)
        << read_log();
    EXPECT_EQ(reporter->bytes_done(), content.size());  // the reused megabyte was taken back
}

TEST_F(Chunked, ADroppedRangeRequestCostsOneRequestMore) {
    const std::string content = pattern(4 * MiB);
    const auto [old, wanted] = with_chunks_changed(content, {1, 8, 15, 22, 29, 36, 43, 50, 57});
    publish("d.pak", content, kFixed64k);
    // Atomic because runs are requested side by side and their answers may be made at the same
    // time. The count goes up for the fourth range alone, as && stops at the first false operand.
    std::atomic<int> asked_fourth{0};
    server.script_by_range("/files/d.pak", [&, r = wanted](const std::string& range) {
        if (range == r[3] && asked_fourth++ == 0) return Reply{.body = content, .drop_after = 1000};
        return Reply{.body = content};
    });
    test::write_file(ctx.client_dir / "d.pak", old);
    const auto e = entry_for("d.pak", content);
    EXPECT_EQ(rebuild(e), "");
    EXPECT_EQ(ranges().size(), wanted.size() + 1);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{400ms}));
}

TEST_F(Chunked, WhenRangesFailForGoodTheWholeFileGoesOnFromTheRebuiltPart) {
    const std::string content = pattern(4 * MiB);
    const auto [old, wanted] = with_chunks_changed(content, {1, 8, 15, 22, 29, 36, 43, 50, 57});
    publish("h.pak", content, kFixed64k);
    // The first four runs are served, the later ones fail every time; the open range of a
    // resumed download is still served.
    const std::uint64_t fifth_run = 29 * 64 * KiB;
    server.script_by_range("/files/h.pak", [&](const std::string& range) {
        // A closed range such as "bytes=1900544-1966079" comes from the chunked update, an open
        // one such as "bytes=1900544-" from the resumed download. substr(6) drops "bytes=" and
        // stoull stops at the dash.
        const bool closed = !range.empty() && !range.ends_with("-");
        if (closed && std::stoull(range.substr(6)) >= fifth_run) return Reply{.status = 503};
        return Reply{.body = content};
    });
    test::write_file(ctx.client_dir / "h.pak", old);
    const auto e = entry_for("h.pak", content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "h.pak"), content);
    // Everything before the fifth run was rebuilt in order: about half the file is fetched whole.
    const std::string resumed = "bytes=" + std::to_string(fifth_run) + "-";
    // The open range fetches the last 4194304 - 1900544 = 2293760 bytes, and does so once.
    EXPECT_EQ(std::ranges::count(ranges(), resumed), 1) << testing::PrintToString(ranges());
    EXPECT_EQ(server.count("/files/h.pak") - ranges().size(), 0u);  // never from the first byte
    EXPECT_NE(read_log().find("(going on after the 1900544 bytes rebuilt)"), std::string::npos) << read_log();
    EXPECT_EQ(reporter->bytes_done(), content.size());
}

// When the server fails every Range, the rebuilt prefix's resumption fails too; the attempt after
// it asks for the whole file, which the server still sends.
TEST_F(Chunked, AfterAFailedResumptionTheWholeFileIsAskedForFromTheFirstByte) {
    const std::string content = pattern(4 * MiB);
    const auto [old, wanted] = with_chunks_changed(content, {1, 8, 15});
    publish("r.pak", content, kFixed64k);
    server.script_by_range("/files/r.pak", [&](const std::string& range) {
        return range.empty() ? Reply{.body = content} : Reply{.status = 503};
    });
    test::write_file(ctx.client_dir / "r.pak", old);
    const auto e = entry_for("r.pak", content);
    ASSERT_TRUE(download(e)) << last_error << read_log();
    EXPECT_EQ(test::read_file(ctx.staging_dir / "r.pak"), content);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Range"), "");
    // The first chunk was rebuilt, and the one whole-file attempt that went on after it failed.
    EXPECT_EQ(std::ranges::count(ranges(), "bytes=" + std::to_string(64 * KiB) + "-"), 1)
        << testing::PrintToString(ranges());
    EXPECT_NE(read_log().find("resuming r.pak failed: downloading it from the first byte"), std::string::npos)
        << read_log();
    EXPECT_EQ(reporter->bytes_done(), content.size());
}

// Ranges refused half-way through the rebuild (a 200 with the whole file): the whole-file download
// goes on after the prefix rebuilt in order, never from the first byte, and that prefix reaches the
// first refused run. Runs fetched by several threads once reached the server in no fixed order, so
// that an early run was sometimes refused and most of the file fetched again: the scenario is run
// again and again, and must end the same way every time.
TEST_F(Chunked, TheRebuiltPrefixIsUsedEveryTimeRangesAreRefusedHalfWay) {
    const std::string content = pattern(8 * MiB);
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < 16; ++k) changed.push_back(1 + 8 * k);
    const auto [old, wanted] = with_chunks_changed(content, changed);
    publish("p.pak", content, kFixed64k);
    const auto e = entry_for("p.pak", content);
    std::atomic<std::size_t> runs_asked{0};
    server.script_by_range("/files/p.pak", [&](const std::string& range) {
        const bool closed = !range.empty() && !range.ends_with("-");
        if (closed && ++runs_asked > wanted.size() / 2) return Reply{.body = content, .honor_range = false};
        return Reply{.body = content};
    });
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        runs_asked = 0;
        std::filesystem::remove_all(ctx.staging_dir);
        test::write_file(ctx.client_dir / "p.pak", old);
        ASSERT_TRUE(download(e)) << last_error;
        EXPECT_EQ(test::read_file(ctx.staging_dir / "p.pak"), content);
        std::vector<std::string> open;
        std::size_t whole = 0;
        for (const auto& r : server.requests()) {
            if (r.path != "/files/p.pak") continue;
            const std::string range = r.header("Range");
            if (range.empty()) ++whole;
            if (range.ends_with("-")) open.push_back(range);
        }
        EXPECT_EQ(whole, 0u);
        ASSERT_EQ(open.size(), 1u) << testing::PrintToString(ranges());
        EXPECT_EQ(open[0], "bytes=" + std::to_string(changed[wanted.size() / 2] * 64 * KiB) + "-");
        EXPECT_EQ(reporter->bytes_done(), content.size());
    }
}

TEST_F(Chunked, AnOldCopySharingAlmostNothingIsNotWorthAChunkedUpdate) {
    const std::string content = pattern(4 * MiB);
    // One 64 KiB chunk of 64 in common: under the share worth reusing.
    const std::string old = content.substr(0, 64 * KiB) + pattern(4 * MiB - 64 * KiB, 6);
    publish("n.pak", content, kFixed64k);
    test::write_file(ctx.client_dir / "n.pak", old);
    const auto e = entry_for("n.pak", content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "n.pak"), content);
    EXPECT_TRUE(ranges().empty());
    EXPECT_EQ(server.count("/files/n.pak"), 1u);
    // The whole file follows the chunk list on its connection: no second handshake.
    std::set<int> connections;
    for (const auto& r : server.requests()) connections.insert(r.client_port);
    EXPECT_EQ(server.requests().size(), 2u);
    // The client's port stands for the connection: the list and the file were both asked for from
    // one port.
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_NE(read_log().find("[INFO] chunked update n.pak: only 65536 of 4194304 bytes can be reused, downloading "
                              "the whole file"),
              std::string::npos)
        << read_log();
    EXPECT_EQ(reporter->bytes_done(), content.size());
}

// A large old copy is judged by a sample of it, which the download cuts while the list is on its
// way, with the sizes most lists use. A list cut with other sizes is judged by a sample cut with
// its own: the early one holds none of its chunks and would turn a good delta down.
TEST_F(Chunked, ALargeOldCopyIsJudgedByASampleCutWithTheListsSizes) {
    const std::size_t size = 128 * MiB;  // the smallest copy that is sampled with the default sizes
    const std::string content = pattern(size);
    const auto e = entry_for("world.pak", content);
    const auto early_sample = [&] {
        // The sample is cut from whatever lies in client_dir at that moment, so each call has to
        // follow the write of the old copy.
        auto sample = sample_old_copy(ctx, e, kDefaultChunker, size);
        EXPECT_TRUE(sample && sample->chunks && !sample->chunks->empty());
        return sample;
    };

    publish("world.pak", content, kDefaultChunker);
    test::write_file(ctx.client_dir / "world.pak", pattern(size, 7));
    // The old copy, made with seed 7, shares nothing with the new content, and the sample was cut
    // with the list's own sizes, so its verdict stands and only the list is fetched.
    EXPECT_EQ(rebuild(e, early_sample()), "declined");
    EXPECT_EQ(server.requests().size(), 1u);  // the list
    EXPECT_NE(read_log().find("chunked update world.pak: no sample of the local copy holds a wanted chunk"),
              std::string::npos)
        << read_log();

    const ChunkerParams other{64 * KiB, 128 * KiB, 256 * KiB};
    // Were the two equal, the early sample would fit the list and the part below would show
    // nothing new.
    ASSERT_NE(other, kDefaultChunker);
    publish("world.pak", content, other);
    std::string old = content;
    // Only 1 MiB of 128 differs, so "declined" here would mean that the wrong sample was used.
    old.replace(size / 2, MiB, pattern(MiB, 8));
    test::write_file(ctx.client_dir / "world.pak", old);
    EXPECT_EQ(rebuild(e, early_sample()), "");
    EXPECT_FALSE(ranges().empty());
    EXPECT_NE(read_log().find("chunked update world.pak: reused"), std::string::npos) << read_log();
}

}  // namespace
}  // namespace kestrum::transfer
