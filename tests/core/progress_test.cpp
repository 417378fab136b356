/*
 * Tests the reporter that turns counters of bytes and files into progress events for the page, and
 * the JSON of such an event. Counting and sending are separate: a throttled event is dropped, yet
 * what it counted appears in the next one that goes out. The fixture supplies the clock and
 * collects the events, so the throttle is tested without waiting.
 */
#include "core/progress.hpp"

#include <gtest/gtest.h>

namespace kestrum::core {
namespace {

using namespace std::chrono_literals;

// The reporter's two callbacks hold the fixture's this pointer, so a reporter must not be used
// after its test. Time moves when a test changes "now", never by itself.
class Reporter : public ::testing::Test {
protected:
    std::vector<PatchProgress> events;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

    std::shared_ptr<ProgressReporter> make(std::uint64_t bytes, std::uint64_t files) {
        return ProgressReporter::create([this](const PatchProgress& p) { events.push_back(p); }, bytes, files,
                                        [this] { return now; });
    }
};

TEST_F(Reporter, OneThrottleForAllEventsWithForcedEventsPassing) {
    auto r = make(100, 2);
    r->report_file("checking", "", "Checking", 0);  // the first event always goes out
    r->report_verified("a.bin", 10);                 // 0 ms later: dropped, but counted
    now += 499ms;
    // The last argument is false, so the event is not forced and the throttle applies.
    r->report_phase("downloading", "x", 0, false);   // still inside the interval
    ASSERT_EQ(events.size(), 1u);
    now += 1ms;
    // Exactly 500 ms after the first event, which is enough. The event carries both files: 10 + 20
    // of 100 bytes gives 30 percent.
    r->report_verified("b.bin", 20);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].action, "Verified b.bin");
    EXPECT_EQ(events[1].current_file, "b.bin");
    EXPECT_EQ(events[1].file_progress, 100);
    EXPECT_EQ(events[1].files_processed, 2u);
    EXPECT_EQ(events[1].completed, 30);

    // Finishing fills the numbers up to the totals, although just 30 of 100 bytes were counted.
    r->report_finished();  // forced right after another event
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].phase, "ready");
    EXPECT_EQ(events[2].action, "Download completed");
    EXPECT_TRUE(events[2].can_play);
    EXPECT_EQ(events[2].completed, 100);
    EXPECT_EQ(events[2].files_processed, events[2].files_total);

    // A clock that reads earlier than the last event does not let an event through.
    now -= 10s;
    r->report_phase("checking", "y", 0, false);
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(Reporter, CompletedPercentage) {
    struct Case {
        std::uint64_t total_bytes, total_files, bytes, files;
        int completed;
    };
    // Percentages are rounded down, so 999 of 1000 bytes is 99 and not yet 100. Without bytes to
    // count, the files decide: two of three empty files give 0, three give 100. In the last case
    // 2^63 times 100 sticks at 2^64 - 1, and dividing by that total gives 1, not 50.
    const Case cases[] = {
        {0, 0, 0, 0, 100},                        // nothing to do is done
        {0, 3, 0, 2, 0},                          // empty files left
        {0, 3, 0, 3, 100},
        {1000, 4, 999, 0, 99},
        {1000, 4, 5000, 0, 100},                  // retried downloads may overshoot: capped
        {~0ULL, 1, 1ULL << 63, 0, 1},             // the product saturates before the division
    };
    for (const auto& c : cases) {
        events.clear();
        now += 1s;
        auto r = make(c.total_bytes, c.total_files);
        // Neither counter sends an event; the one event expected below comes from report_phase(),
        // the first of this new reporter.
        r->add_bytes(c.bytes);
        for (std::uint64_t i = 0; i < c.files; ++i) r->add_file();
        r->report_phase("verifying", "", 0, false);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].completed, c.completed) << c.total_bytes << " " << c.bytes;
    }
}

TEST_F(Reporter, DownloadEventsAndSpeedText) {
    auto r = make(1000, 1);
    // 50 of 200 bytes gives 25 percent. The action shows the name after the last slash of either
    // kind, while current_file keeps the whole path.
    r->report_download("data\\maps/world.pak", 200, 50, 1'000'000.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, "downloading");
    EXPECT_EQ(events[0].current_file, "data\\maps/world.pak");
    EXPECT_EQ(events[0].action, "Downloading world.pak...");
    EXPECT_EQ(events[0].file_progress, 25);
    EXPECT_EQ(events[0].status, "(1.00MB/s)");
    now += 1s;
    // A size of 0 counts as complete, which also avoids a division by zero.
    r->report_download("empty.bin", 0, 0, 10.0);
    EXPECT_EQ(events[1].file_progress, 100);
    EXPECT_EQ(events[1].action, "Downloading empty.bin...");
    now += 1s;
    r->report_download("x", ~0ULL, ~0ULL / 2, 0);
    EXPECT_EQ(events[2].file_progress, 1);  // saturated product, as the page has always shown it

    // The unit is chosen before rounding: 999,999 is below a million, so it stays in KB and rounds
    // up to 1000.00.
    EXPECT_EQ(speed_text(999'999.0), "(1000.00KB/s)");
    EXPECT_EQ(speed_text(12'420'000.0), "(12.42MB/s)");
    EXPECT_EQ(speed_text(850'000.0), "(850.00KB/s)");
    EXPECT_EQ(speed_text(0.0), "(0.00KB/s)");
}

TEST_F(Reporter, ByteCounterNeverGoesBelowZero) {
    auto r = make(100, 1);
    r->add_bytes(30);
    r->sub_bytes(10);
    EXPECT_EQ(r->bytes_done(), 20u);
    // 20 - 50 would wrap around in an unsigned counter; it stops at 0.
    r->sub_bytes(50);
    EXPECT_EQ(r->bytes_done(), 0u);
}

TEST(PatchProgressJson, MembersInOrderAndMessageOnlyWhenSet) {
    PatchProgress p;
    p.phase = "error";
    p.completed = 42;
    p.action = "Patch failed";
    EXPECT_EQ(json::to_json(p),
              R"({"phase":"error","completed":42,"fileProgress":0,"currentFile":"","action":"Patch failed",)"
              R"("status":"","filesProcessed":0,"filesTotal":0,"canPlay":false})");
    p.message = "boom";
    EXPECT_TRUE(json::to_json(p).ends_with(R"("canPlay":false,"message":"boom"})"));
}

}  // namespace
}  // namespace kestrum::core
