#include "transfer/download_scheduler.hpp"

#include <algorithm>
#include <cassert>
#include <memory>

#include "platform/fs.hpp"

namespace kestrum::transfer {

DownloadScheduler::DownloadScheduler(DownloadRun& run, std::span<const core::ManifestEntry* const> entries,
                                     std::size_t concurrency, core::ProgressReporter& reporter,
                                     const std::function<void(std::size_t)>& on_downloaded)
    : run_(run), entries_(entries), reporter_(reporter), on_downloaded_(on_downloaded),
      limit_(std::max<std::size_t>(concurrency, 1)), alive_limit_(alive_limit(concurrency)),
      early_flush_(run.loop, run.ctx.staging_dir, run.tuning.flush_step) {}

Status DownloadScheduler::run() {
    run_.loop.post([this] { fill(); });
    run_.loop.run();
    if (first_failure_) return std::unexpected(std::move(*first_failure_));
    return {};
}

void DownloadScheduler::release(bool refill) {
    assert(run_.loop.on_loop());
    --on_wire_;
    if (!waiting_.empty()) {
        auto go = std::move(waiting_.front());
        waiting_.pop_front();
        ++on_wire_;
        return go();
    }
    if (refill) fill();
}

void DownloadScheduler::acquire(std::function<void()> go) {
    assert(run_.loop.on_loop());
    if (on_wire_ < limit_) {
        ++on_wire_;
        return go();
    }
    waiting_.push_back(std::move(go));
}

void DownloadScheduler::finished(std::size_t index, Status st) {
    // Ends the download from the loop once its own call has returned.
    run_.loop.post([this, index, st = std::move(st)]() mutable {
        alive_.erase(index);
        if (st) {
            if (on_downloaded_) on_downloaded_(index);
            early_flush_.staged(entries_[index]->size);
        } else if (!first_failure_) {
            first_failure_ = std::move(st).error();
        }
        fill();
    });
}

void DownloadScheduler::fill() {
    assert(run_.loop.on_loop());
    while (!first_failure_ && next_ < entries_.size() && on_wire_ < limit_ && alive_.size() < alive_limit_) {
        const std::size_t i = next_++;
        auto job = std::make_unique<FileDownload>(run_, *this, i, *entries_[i], reporter_);
        FileDownload& started = *job;
        alive_.emplace(i, std::move(job));
        ++on_wire_;
        started.begin();
    }
}

void EarlyFlush::staged(std::uint64_t bytes) {
    pending_ += bytes;
    if (pending_ < step_ || busy_ || given_up_) return;
    pending_ = 0;
    busy_ = true;
    auto failed = std::make_shared<bool>(false);
    loop_.run_waiting([dir = dir_, failed] { *failed = !platform::sync_file_system(dir); },
                      [this, failed] {
                          busy_ = false;
                          given_up_ = given_up_ || *failed;
                      });
}

}  // namespace kestrum::transfer
