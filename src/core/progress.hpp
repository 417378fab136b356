#pragma once
// The `patch-progress` event and the per-session reporter that builds it: two counters, the
// overall percentage, and one 500 ms throttle so that thousands of small files do not flood the
// page.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.hpp"

namespace kestrum::core {

struct PatchProgress {
    std::string phase;
    std::uint8_t completed = 0;
    std::uint8_t file_progress = 0;
    std::string current_file;
    std::string action;
    std::string status;
    std::uint64_t files_processed = 0;
    std::uint64_t files_total = 0;
    bool can_play = false;
    std::optional<std::string> message;

    static constexpr auto json_fields() {
        using P = PatchProgress;
        return std::tuple{json::req("phase", &P::phase),
                          json::req("completed", &P::completed),
                          json::req("fileProgress", &P::file_progress),
                          json::req("currentFile", &P::current_file),
                          json::req("action", &P::action),
                          json::req("status", &P::status),
                          json::req("filesProcessed", &P::files_processed),
                          json::req("filesTotal", &P::files_total),
                          json::req("canPlay", &P::can_play),
                          json::opt("message", &P::message)};
    }
};

// Every phase the event names, each shown by the page in its own way: the launcher sends no other
// (page/contract.json holds the page to the same list).
inline constexpr std::array<std::string_view, 7> kPhases{"checking",   "verifying", "downloading", "committing",
                                                         "updating",   "ready",     "error"};

// Delivers one event; called from any thread, in the order events are produced.
using EventEmitter = std::function<void(const PatchProgress&)>;
// A monotonic clock; tests step it by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kProgressInterval{500};

// "(12.42MB/s)" from one million bytes per second on, "(850.00KB/s)" below.
std::string speed_text(double bytes_per_second);

class ProgressReporter {
public:
    static std::shared_ptr<ProgressReporter> create(EventEmitter emit, std::uint64_t total_bytes,
                                                    std::uint64_t total_files, MonotonicClock clock = {});

    // An event with no current file; forced through the throttle when can_play is set.
    void report_phase(std::string_view phase, std::string action, std::uint8_t file_progress, bool can_play);
    void report_file(std::string_view phase, std::string current_file, std::string action, std::uint8_t file_progress);
    // Counts a verified file, then reports it.
    void report_verified(const std::string& display_path, std::uint64_t size);
    // `name` is the entry's fileName as published.
    void report_download(const std::string& name, std::uint64_t size, std::uint64_t bytes, double bytes_per_second);
    // Counts everything as done and reports "ready" with canPlay; a notice for the player (the
    // launcher could not update itself) goes with it as the message.
    void report_finished(std::optional<std::string> notice = std::nullopt);
    // Whether an event now would pass the throttle: a caller reporting every file skips building
    // those that would be dropped (thousands of small files a second).
    bool due();

    void add_bytes(std::uint64_t n) { bytes_done_.fetch_add(n, std::memory_order_relaxed); }
    // Takes back bytes of thrown-away work; never goes below zero.
    void sub_bytes(std::uint64_t n);
    void add_file() { files_done_.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t bytes_done() const { return bytes_done_.load(std::memory_order_relaxed); }
    std::uint64_t files_done() const { return files_done_.load(std::memory_order_relaxed); }
    std::uint64_t total_bytes() const { return total_bytes_; }
    std::uint64_t total_files() const { return total_files_; }

private:
    ProgressReporter(EventEmitter emit, std::uint64_t total_bytes, std::uint64_t total_files, MonotonicClock clock);
    void emit(PatchProgress event, bool forced);
    std::uint8_t completed(bool can_play) const;

    EventEmitter emit_;
    MonotonicClock clock_;
    const std::uint64_t total_bytes_;
    const std::uint64_t total_files_;
    std::atomic<std::uint64_t> bytes_done_{0};
    std::atomic<std::uint64_t> files_done_{0};
    std::mutex throttle_mutex_;
    std::chrono::steady_clock::time_point last_event_;
};

}  // namespace kestrum::core
