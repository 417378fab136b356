/*
 * Counts finished bytes and files and turns them into progress events. The report methods fill in
 * their own part of an event and hand it to emit, which applies the throttle, adds the counters
 * and the overall percentage, and calls the emitter. The counters are relaxed atomics that go on
 * counting while events are dropped; the mutex guards only the time of the last event.
 */
#include "core/progress.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "common/checked.hpp"

namespace kestrum::core {

namespace {
// Rounds down and caps at 100; the saturating product keeps a huge `part` from wrapping. `whole`
// must not be 0, which both callers rule out.
std::uint8_t percent(std::uint64_t part, std::uint64_t whole) {
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(saturating_mul(part, 100) / whole, 100));
}
}  // namespace

std::string speed_text(double s) {
    char buf[64];
    if (s >= 1'000'000.0) {
        std::snprintf(buf, sizeof buf, "(%.2fMB/s)", s / 1'000'000.0);
    } else {
        std::snprintf(buf, sizeof buf, "(%.2fKB/s)", s / 1'000.0);
    }
    return buf;
}

std::shared_ptr<ProgressReporter> ProgressReporter::create(EventEmitter emit, std::uint64_t total_bytes,
                                                           std::uint64_t total_files, MonotonicClock clock) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    // make_shared could not reach the private constructor.
    return std::shared_ptr<ProgressReporter>(
        new ProgressReporter(std::move(emit), total_bytes, total_files, std::move(clock)));
}

ProgressReporter::ProgressReporter(EventEmitter emit, std::uint64_t total_bytes, std::uint64_t total_files,
                                   MonotonicClock clock)
    : emit_(std::move(emit)), clock_(std::move(clock)), total_bytes_(total_bytes), total_files_(total_files) {
    // The first event always goes out.
    last_event_ = clock_() - kProgressInterval;
}

void ProgressReporter::sub_bytes(std::uint64_t n) {
    std::uint64_t current = bytes_done_.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the clamp is worked out afresh from the latest
    // value; a plain fetch_sub could wrap below zero.
    while (!bytes_done_.compare_exchange_weak(current, current > n ? current - n : 0, std::memory_order_relaxed)) {
    }
}

std::uint8_t ProgressReporter::completed(bool can_play) const {
    if (can_play) return 100;
    // Clamped first, because add_bytes does not stop at the total.
    if (total_bytes_ != 0) return percent(std::min(bytes_done(), total_bytes_), total_bytes_);
    // With no bytes to measure, as when every file is empty, progress jumps from 0 to 100 at the
    // last file.
    return files_done() == total_files_ ? 100 : 0;
}

void ProgressReporter::emit(PatchProgress event, bool forced) {
    {
        // Released before the emitter runs, so a slow emitter does not block other threads in
        // due().
        std::lock_guard lock(throttle_mutex_);
        const auto now = clock_();
        if (!forced && now - last_event_ < kProgressInterval) return;  // dropped, never queued
        // Forced events restart the interval too.
        last_event_ = now;
    }
    event.files_processed = files_done();
    event.files_total = total_files_;
    event.completed = completed(event.can_play);
    if (emit_) emit_(event);
}

// Claims nothing: another thread may send an event before the caller does, so emit checks the
// interval again.
bool ProgressReporter::due() {
    std::lock_guard lock(throttle_mutex_);
    return clock_() - last_event_ >= kProgressInterval;
}

void ProgressReporter::report_phase(std::string_view phase, std::string action, std::uint8_t file_progress,
                                    bool can_play) {
    assert(std::ranges::find(kPhases, phase) != kPhases.end());
    PatchProgress e;
    e.phase = phase;
    e.action = std::move(action);
    e.file_progress = file_progress;
    e.can_play = can_play;
    emit(std::move(e), can_play);
}

void ProgressReporter::report_file(std::string_view phase, std::string current_file, std::string action,
                                   std::uint8_t file_progress) {
    assert(std::ranges::find(kPhases, phase) != kPhases.end());
    PatchProgress e;
    e.phase = phase;
    e.current_file = std::move(current_file);
    e.action = std::move(action);
    e.file_progress = file_progress;
    emit(std::move(e), false);
}

void ProgressReporter::report_verified(const std::string& display_path, std::uint64_t size) {
    add_bytes(size);
    add_file();
    // The counters are updated first, so a skipped event loses no progress; the next one sent
    // includes this file.
    if (due()) report_file("verifying", display_path, "Verified " + display_path, 100);
}

void ProgressReporter::report_download(const std::string& name, std::uint64_t size, std::uint64_t bytes,
                                       double bytes_per_second) {
    if (!due()) return;
    PatchProgress e;
    e.phase = "downloading";
    e.current_file = name;
    // Only the action text is shortened: "data/a.bin" gives "Downloading a.bin...", while
    // current_file keeps the full name.
    const std::size_t slash = name.find_last_of("/\\");
    e.action = "Downloading " + (slash == std::string::npos ? name : name.substr(slash + 1)) + "...";
    e.file_progress = size == 0 ? 100 : percent(bytes, size);
    e.status = speed_text(bytes_per_second);
    emit(std::move(e), false);
}

void ProgressReporter::report_finished(std::optional<std::string> notice) {
    // Set before emit, which reads the counters, so the last event shows full totals whatever was
    // counted before.
    bytes_done_.store(total_bytes_, std::memory_order_relaxed);
    files_done_.store(total_files_, std::memory_order_relaxed);
    PatchProgress e;
    e.phase = "ready";
    e.action = "Download completed";
    e.file_progress = 100;
    e.can_play = true;
    e.message = std::move(notice);
    emit(std::move(e), true);
}

}  // namespace kestrum::core
