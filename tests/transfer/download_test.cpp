#include "transfer/download.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "platform/system.hpp"
#include "support/os.hpp"
#include "transfer/download_support.hpp"

namespace kestrum::transfer {
namespace {

using test::Reply;
using namespace std::chrono_literals;

class Download : public test::DownloadFixture {
protected:
    // `n` files of about 20 kB, served as f0.bin, f1.bin, ...
    void add_small_files(std::vector<core::ManifestEntry>& files, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            const std::string content = pattern(20'000 + i, i);
            files.push_back(entry(name, content));
            server.put("/files/" + name, content);
        }
    }
};

// Files 1.. of a download_files call counted as they are staged, for file 0 to wait for in a
// pause or a write: at most ten seconds, once, after which the wait is said to have run out.
class OthersStaged {
public:
    explicit OthersStaged(std::size_t others) : others_(others) {}
    void wait() {
        std::unique_lock lock(m_);
        if (!waited_out_ && !staged_cv_.wait_for(lock, 10s, [&] { return staged_ == others_; })) waited_out_ = true;
    }
    std::function<void(std::size_t)> counter() {
        return [this](std::size_t i) {
            if (i == 0) return;
            std::lock_guard lock(m_);
            ++staged_;
            staged_cv_.notify_all();
        };
    }
    bool waited_out() {
        std::lock_guard lock(m_);
        return waited_out_;
    }

private:
    const std::size_t others_;
    std::mutex m_;
    std::condition_variable staged_cv_;
    std::size_t staged_ = 0;
    bool waited_out_ = false;
};

TEST_F(Download, FreshFileStreamsIntoStaging) {
    const std::string content = pattern(300'000);
    const auto e = entry("data/My File.bin", content);
    server.put("/files/data/My File.bin", content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "data/My File.bin"), content);
    // Moved there, not copied: nothing is left to remove after the install.
    EXPECT_FALSE(std::filesystem::exists(partial_file_path(ctx, e)));
    EXPECT_EQ(reporter->bytes_done(), content.size());
    const auto req = server.requests().back();
    // The space in the name is percent-encoded in the URL, while the staged file and the progress
    // events keep it.
    EXPECT_EQ(req.target, "/files/data/My%20File.bin");
    EXPECT_EQ(req.header("Accept-Encoding"), "identity");
    EXPECT_EQ(req.header("Range"), "");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().phase, "downloading");
    EXPECT_EQ(events.front().current_file, "data/My File.bin");
    EXPECT_EQ(events.front().action, "Downloading My File.bin...");
}

TEST_F(Download, PartialFileIsResumedWithARangeAndCountedAtOnce) {
    const std::string content = pattern(200'000);
    const auto e = entry("a.bin", content);
    server.put("/files/a.bin", content);
    write_partial(e, content.substr(0, 120'000));
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "a.bin"), content);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=120000-");
    EXPECT_EQ(server.requests()[0].body_bytes_sent->load(), 80'000u);
    EXPECT_EQ(reporter->bytes_done(), content.size());
    ASSERT_FALSE(events.empty());
    // 120,000 of 200,000 bytes is 60 percent, the least the first event may show.
    EXPECT_GE(events.front().file_progress, 60);  // the resumed prefix shows from the first event
}

TEST_F(Download, LinkPlantedAsThePartialFileIsNeverFollowed) {
    const std::string content = pattern(200'000);
    const auto e = entry("a.bin", content);
    server.put("/files/a.bin", content);
    // As these are the true first 50,000 bytes, following the link would look like a good resume
    // and send "bytes=50000-", and writing through it would change the file outside. The empty
    // Range header and the unchanged content rule out both.
    const std::string outside_content = content.substr(0, 50'000);  // a prefix that would be "resumed"
    test::write_file(root / "outside.bin", outside_content);
    std::filesystem::create_directories(ctx.parts_dir);
    KS_LINK_OR_SKIP(root / "outside.bin", partial_file_path(ctx, e));
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "a.bin"), content);
    EXPECT_EQ(test::read_file(root / "outside.bin"), outside_content);
    EXPECT_EQ(server.requests().at(0).header("Range"), "");  // nothing was resumed from outside
}

// A second hard link of an outside file planted at the partial file's name: resuming it would
// append to that file, and staging it would make it the client's file itself.
TEST_F(Download, AHardLinkPlantedAsThePartialFileIsNeverResumed) {
    const std::string content = pattern(200'000);
    const auto e = entry("a.bin", content);
    server.put("/files/a.bin", content);
    for (const std::string& outside_content : {content.substr(0, 50'000), std::string(), content}) {
        SCOPED_TRACE(std::to_string(outside_content.size()) + " bytes outside");
        std::filesystem::remove_all(ctx.staging_dir);
        test::write_file(root / "outside.bin", outside_content);
        std::filesystem::create_directories(ctx.parts_dir);
        std::filesystem::create_hard_link(root / "outside.bin", partial_file_path(ctx, e));
        server.clear_requests();
        ASSERT_TRUE(download(e)) << last_error;
        EXPECT_EQ(test::read_file(root / "outside.bin"), outside_content);
        EXPECT_FALSE(platform::same_file(root / "outside.bin", ctx.staging_dir / "a.bin"));
        EXPECT_EQ(test::read_file(ctx.staging_dir / "a.bin"), content);
        EXPECT_EQ(server.requests().at(0).header("Range"), "");  // nothing was resumed from outside
    }
}

TEST_F(Download, ServerIgnoringTheRangeRestartsFromTheFirstByte) {
    const std::string content = pattern(100'000);
    const auto e = entry("a.bin", content);
    // The answer is the whole file, so adding it after the 40,000 bytes on disk would give
    // 140,000; the file has to be written anew.
    server.script("/files/a.bin", {Reply{.body = content, .honor_range = false}});
    write_partial(e, content.substr(0, 40'000));
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "a.bin"), content);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=40000-");
    EXPECT_EQ(reporter->bytes_done(), content.size());  // the 40,000 resumed bytes were taken back
}

TEST_F(Download, WrongContentRangeRemovesThePartialFile) {
    const std::string content = pattern(50'000);
    const auto e = entry("a.bin", content);
    // A resume at 10,000 must be answered with a range that starts there. "bytes 0-9/50000" does
    // not, so nothing of this body may be appended.
    server.script("/files/a.bin", {Reply{.body = content, .content_range = "bytes 0-9/50000"}, Reply{.body = content}});
    write_partial(e, content.substr(0, 10'000));
    ASSERT_TRUE(download(e)) << last_error;
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].header("Range"), "");  // the partial file was thrown away
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{400ms}));

    // With a single attempt no retry can hide the outcome, so the error and the removed partial
    // file can be seen. An empty Content-Range fails the same way, and the message ends after the
    // colon because it quotes the value.
    ctx.download_retries = 1;
    write_partial(e, content.substr(0, 10'000));
    server.script("/files/a.bin", {Reply{.body = content, .content_range = ""}});
    EXPECT_FALSE(download(e));
    EXPECT_EQ(last_error, "unexpected Content-Range for a.bin: ");
    EXPECT_FALSE(std::filesystem::exists(partial_file_path(ctx, e)));
}

TEST_F(Download, DroppedConnectionIsResumedByTheNextAttempt) {
    const std::string content = pattern(400'000);
    const auto e = entry("big.bin", content);
    server.script("/files/big.bin", {Reply{.body = content, .drop_after = 200'000}, Reply{.body = content}});
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "big.bin"), content);
    ASSERT_EQ(server.requests().size(), 2u);
    // How many of the 200,000 bytes reached the disk before the drop is not fixed, so the test
    // asks only for a resume from somewhere past zero.
    const std::string resumed_from = server.requests()[1].header("Range");
    EXPECT_TRUE(resumed_from.starts_with("bytes=") && resumed_from != "bytes=0-") << resumed_from;
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{400ms}));
    EXPECT_EQ(reporter->bytes_done(), content.size());

    ctx.download_retries = 1;
    server.script("/files/big.bin", {Reply{.body = content, .drop_after = 1000}});
    // Nothing from the first half may remain, so that the partial file found below is the one this
    // run kept.
    std::filesystem::remove_all(ctx.parts_dir);
    EXPECT_FALSE(download(e));
    EXPECT_TRUE(last_error.starts_with("connection interrupted while downloading big.bin: ")) << last_error;
    EXPECT_TRUE(std::filesystem::exists(partial_file_path(ctx, e)));  // kept for the next attempt
}

TEST_F(Download, EveryAttemptFailingEndsWithTheLastError) {
    const auto e = entry("a.bin", "content");
    server.script("/files/a.bin", {Reply{.status = 500}});
    EXPECT_FALSE(download(e));
    EXPECT_EQ(last_error, "server returned 500 Internal Server Error for a.bin");
    EXPECT_EQ(server.count("/files/a.bin"), 3u);
    // Three attempts have two pauses between them, the second four times the first, and none after
    // the last.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{400ms, 1600ms}));
    EXPECT_EQ(reporter->bytes_done(), 0u);

    // Zero retries means no attempt at all, so there is no last error to hand on and a fixed
    // message takes its place.
    ctx.download_retries = 0;
    EXPECT_FALSE(download(e));
    EXPECT_EQ(last_error, "download failed without an error");
}

TEST_F(Download, BodiesThatDoNotMatchTheManifest) {
    ctx.download_retries = 1;
    const std::string content = pattern(10'000);
    struct Case {
        Reply reply;
        std::string error;
        bool partial_kept;
    };
    // Surplus data is found in two ways: with chunked transfer there is no Content-Length and it
    // shows only while the body arrives, otherwise the header gives it away, 10,005 against
    // 10,000. The body of 9,000 bytes is a beginning that a later attempt can go on from, so it is
    // the one partial file kept.
    const Case cases[] = {
        {Reply{.body = content + "extra", .chunked = true}, "server sent more data than declared for a.bin", false},
        {Reply{.body = content + "extra"}, "unexpected Content-Length for a.bin: expected 10000, got 10005", false},
        {Reply{.body = content.substr(0, 9'000), .chunked = true},
         "downloaded size mismatch for a.bin: expected 10000, got 9000", true},
        {Reply{.body = pattern(10'000, 7)}, "SHA-256 mismatch for a.bin", false},
        {Reply{.status = 404}, "server returned 404 Not Found for a.bin", false},
    };
    const auto e = entry("a.bin", content);
    for (const auto& c : cases) {
        // The case that keeps its 9,000 bytes would otherwise make the next one resume and send a
        // different request.
        std::filesystem::remove_all(ctx.parts_dir);
        server.script("/files/a.bin", {c.reply});
        EXPECT_FALSE(download(e)) << c.error;
        EXPECT_EQ(last_error, c.error);
        EXPECT_EQ(std::filesystem::exists(partial_file_path(ctx, e)), c.partial_kept) << c.error;
        EXPECT_EQ(reporter->bytes_done(), 0u) << c.error;
        EXPECT_FALSE(std::filesystem::exists(ctx.staging_dir / "a.bin"));
    }
}

TEST_F(Download, CompletePartialFilesNeedNoRequest) {
    const std::string content = pattern(5'000);
    const auto e = entry("done.bin", content);
    // With all 5,000 bytes there, the content only has to be verified and moved. Nothing is
    // published under this name yet, so the success cannot come from the server.
    write_partial(e, content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(test::read_file(ctx.staging_dir / "done.bin"), content);

    // Complete but wrong: removed and fetched whole at once, without spending a retry.
    server.put("/files/done.bin", content);
    std::filesystem::remove_all(ctx.staging_dir);
    std::filesystem::remove(partial_file_path(ctx, e));
    // The length is right here, so it takes the digest to tell that the bytes are wrong.
    write_partial(e, pattern(5'000, 3));
    ASSERT_TRUE(download(e)) << last_error;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "");
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(test::read_file(ctx.staging_dir / "done.bin"), content);

    // Longer than the file: removed and fetched from the start.
    std::filesystem::remove_all(ctx.staging_dir);
    std::filesystem::remove(partial_file_path(ctx, e));
    write_partial(e, content + "tail");
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_EQ(server.requests().back().header("Range"), "");
}

TEST_F(Download, EmptyFilesAndEqualContentUnderTwoNames) {
    const auto empty = entry("empty.dat", "");
    server.put("/files/empty.dat", "");
    ASSERT_TRUE(download(empty)) << last_error;
    EXPECT_EQ(test::read_file(ctx.staging_dir / "empty.dat"), "");
    EXPECT_EQ(server.requests()[0].header("Range"), "");

    // Equal content gives an equal hash, so the file name also carries 16 digits of the hash of
    // the manifest name. Without that part both downloads would write to one partial file.
    const auto a = entry("one/a.bin", "same");
    const auto b = entry("two/A.bin", "same");
    EXPECT_NE(partial_file_path(ctx, a), partial_file_path(ctx, b));
    EXPECT_EQ(path_to_utf8(partial_file_path(ctx, a).filename()),
              sha256_hex("same") + "-" + sha256_hex("one/a.bin").substr(0, 16) + ".part");
}

// Many files from one transfer loop: never more in flight than the bound (with HTTP/1.1 each
// connection carries one request at a time), connections reused across files, every file staged
// and said done once, and a file's retry not holding up the others.
// Both places a small file's disk work may run: on a worker, and on the loop itself.
TEST_F(Download, ManyFilesShareTheBoundedConnectionsOfOneLoop) {
    std::vector<core::ManifestEntry> files;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "dir" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
        // Sizes on both sides of the block that small bodies are kept in memory up to.
        const std::string content = pattern(i % 4 == 0 ? 1'500'000 : 3'000 * i, i);
        files.push_back(entry(name, content));
        server.put("/files/" + name, content);
    }
    const std::string flaky = pattern(50'000, 99);
    files.push_back(entry("flaky.bin", flaky));
    std::vector<const core::ManifestEntry*> entries;
    for (const auto& f : files) entries.push_back(&f);

    for (const std::uint64_t on_loop : {std::uint64_t{0}, std::uint64_t{64 * 1024}}) {
        SCOPED_TRACE("disk work on the loop up to " + std::to_string(on_loop) + " bytes");
        ctx.tuning = derive_download_tuning(platform::usable_cores(), 2);
        ctx.tuning->disk_work_on_loop_max = on_loop;
        ctx.dirs = std::make_shared<DownloadDirs>();
        std::filesystem::remove_all(ctx.staging_dir);
        reset_reporter();
        pauses.clear();
        server.clear_requests();
        // Dropped once: the retry resumes after what the first attempt kept in parts.
        server.script("/files/flaky.bin", {Reply{.body = flaky, .drop_after = 1000}, Reply{.body = flaky}});
        std::vector<int> said(files.size(), 0);
        ASSERT_TRUE(download_files(ctx, entries, 2, *reporter, [&](std::size_t i) { ++said[i]; }));

        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(said[i], 1) << files[i].name;
            EXPECT_EQ(sha256_hex(test::read_file(ctx.staging_dir / files[i].path.native())), files[i].hash)
                << files[i].name;
            EXPECT_FALSE(std::filesystem::exists(partial_file_path(ctx, files[i]))) << files[i].name;
        }
        std::set<int> connections;
        for (const auto& r : server.requests()) connections.insert(r.client_port);
        EXPECT_EQ(server.requests().size(), files.size() + 1);
        EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
        // The flaky file's dropped connection is the only one replaced.
        EXPECT_LE(connections.size(), 3U);
        EXPECT_EQ(pauses.size(), 1U);
        EXPECT_EQ(reporter->bytes_done(), [&] {
            std::uint64_t n = 0;
            for (const auto& f : files) n += f.size;
            return n;
        }());
    }
}

// With one disk worker, a file in its pause before another attempt holds up no other file: the
// pause ends only once every other file is staged (or after ten seconds, which fails the test).
TEST_F(Download, APauseHoldsUpNoOtherFileWithOneDiskWorker) {
    std::vector<core::ManifestEntry> files;
    const std::string flaky = pattern(50'000, 99);
    files.push_back(entry("flaky.bin", flaky));
    server.script("/files/flaky.bin", {Reply{.body = flaky, .drop_after = 1000}, Reply{.body = flaky}});
    add_small_files(files, 6);
    std::vector<const core::ManifestEntry*> entries;
    for (const auto& f : files) entries.push_back(&f);

    OthersStaged others(files.size() - 1);
    ctx.tuning = derive_download_tuning(platform::usable_cores(), 2);
    ctx.tuning->disk_workers = 1;
    ctx.sleep = [&](std::chrono::milliseconds) { others.wait(); };
    ASSERT_TRUE(download_files(ctx, entries, 2, *reporter, others.counter())) << read_log();
    EXPECT_FALSE(others.waited_out());
    for (const auto& f : files) {
        EXPECT_EQ(sha256_hex(test::read_file(ctx.staging_dir / f.path.native())), f.hash) << f.name;
    }
}

// A large body whose disk falls behind pauses its own transfer only: the other files go on
// downloading and are staged while its writes wait (for at most ten seconds, which fails the test).
TEST_F(Download, ASlowDiskHoldsUpOnlyTheFileItWrites) {
    std::vector<core::ManifestEntry> files;
    const std::string big = pattern(12 * 1024 * 1024, 7);
    files.push_back(entry("big.bin", big));
    server.put("/files/big.bin", big);
    add_small_files(files, 6);
    std::vector<const core::ManifestEntry*> entries;
    for (const auto& f : files) entries.push_back(&f);

    OthersStaged others(files.size() - 1);
    ctx.write_block = [&](platform::File& file, std::span<const std::byte> block) {
        others.wait();
        return file.write_all(block);
    };
    ASSERT_TRUE(download_files(ctx, entries, 2, *reporter, others.counter())) << read_log();
    EXPECT_FALSE(others.waited_out());
    std::uint64_t bytes = 0;
    for (const auto& f : files) {
        EXPECT_EQ(sha256_hex(test::read_file(ctx.staging_dir / f.path.native())), f.hash) << f.name;
        bytes += f.size;
    }
    EXPECT_EQ(reporter->bytes_done(), bytes);
}

TEST_F(Download, LargeFilesTryTheChunkedUpdateOnceAndFallBack) {
    // The threshold itself is included: 4,096 bytes tries the chunked update, 4,095 below does
    // not. With no old copy the try ends early and the whole file follows.
    ctx.chunked_min_bytes = 4096;
    const std::string content = pattern(4096);
    const auto e = entry("big.pak", content);
    server.put("/files/big.pak", content);
    ASSERT_TRUE(download(e)) << last_error;
    EXPECT_NE(read_log().find("[INFO] chunked update unavailable for big.pak, using a full download: no local copy to reuse"),
              std::string::npos)
        << read_log();
    EXPECT_EQ(reporter->bytes_done(), content.size());

    // One byte below the threshold never looks for a chunk list.
    test::write_file(ctx.client_dir / "small.pak", "old");
    const std::string small = pattern(4095);
    server.put("/files/small.pak", small);
    server.clear_requests();
    ASSERT_TRUE(download(entry("small.pak", small))) << last_error;
    // An old copy exists this time, so its absence cannot be why no list was asked for; a lookup
    // would have shown as a second request.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Download, StagingFailureNamesTheFile) {
    const auto e = entry("x.bin", "abc");
    server.put("/files/x.bin", "abc");
    // A directory that is not empty stands where the file should go, so the file cannot be moved
    // there. Only the start of the message is compared, which leaves out the detail after the
    // name.
    std::filesystem::create_directories(ctx.staging_dir / "x.bin/inside");
    EXPECT_FALSE(download(e));
    EXPECT_TRUE(last_error.starts_with("cannot stage x.bin: ")) << last_error;
}

// A download that another program (a security program's quarantine) takes away between its last
// byte and its move into staging is said as such, naming it. On Linux the writer keeps the data
// of a file whose name goes; Windows keeps the name of an open file until it is closed.
TEST_F(Download, ADownloadTakenAwayBeforeStagingSaysSo) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps the name of an open file until it is closed";
#endif
    const std::string content = pattern(3 << 20);  // too large to be verified in memory
    const auto e = entry("pack/a.epk", content);
    server.script("/files/pack/a.epk", {Reply{.body = content, .stall = 1500ms, .stall_after = 2 << 20}});
    const auto part = partial_file_path(ctx, e);
    std::thread taker([&] {
        // Once the first block is written, while the server holds back the rest.
        std::error_code ec;
        for (int i = 0; i < 300; ++i) {
            const auto size = std::filesystem::file_size(part, ec);
            if (!ec && size >= (1U << 20)) break;
            std::this_thread::sleep_for(10ms);
        }
        std::filesystem::remove(part, ec);
    });
    const bool done = download(e);
    taker.join();
    EXPECT_FALSE(done);
    EXPECT_EQ(last_error, "cannot stage pack/a.epk: the downloaded file " + path_to_utf8(part) +
                              " disappeared right after it was written, likely removed or quarantined by a security "
                              "program: restore it from that program's quarantine, or exclude the game's folder from "
                              "its scans");
    EXPECT_FALSE(std::filesystem::exists(ctx.staging_dir / "pack/a.epk"));
}

TEST_F(Download, StagingNeverFollowsALinkPlantedInStaging) {
    test::TempDir outside;
    const auto e = entry("data/x.bin", "abc");
    server.put("/files/data/x.bin", "abc");
    std::filesystem::create_directories(ctx.staging_dir);
    // Here the link takes the place of a parent directory, not of the file itself, so the check
    // has to cover the directories on the way. The download fails and nothing is written to the
    // target.
    KS_LINK_OR_SKIP(outside.path(), ctx.staging_dir / "data");
    EXPECT_FALSE(download(e));
    EXPECT_EQ(last_error, "cannot stage data/x.bin: a symbolic link or junction is in the way");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace kestrum::transfer
