#pragma once
// The scheduler of many files' downloads on one transfer loop: the slots on the wire, the files
// waiting for one, and the files alive.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/error.hpp"
#include "core/manifest.hpp"
#include "core/progress.hpp"
#include "transfer/file_download.hpp"
#include "transfer/staging.hpp"

namespace kestrum::transfer {

// `concurrency` bounds the transfers on the wire. A file gives its slot back as soon as its body
// is in, so that its disk work overlaps the next transfers, as a sequential downloader's would
// follow them; at most as many again may be finishing meanwhile. Files start in list order; once
// one has failed for good no other starts. Everything here runs on the loop's thread.
class DownloadScheduler {
public:
    DownloadScheduler(DownloadRun& run, std::span<const core::ManifestEntry* const> entries, std::size_t concurrency,
                      core::ProgressReporter& reporter, const std::function<void(std::size_t)>& on_downloaded);
    DownloadScheduler(const DownloadScheduler&) = delete;
    DownloadScheduler& operator=(const DownloadScheduler&) = delete;

    // Runs the loop until every file has ended; the first failure.
    Status run();

    // The most files alive at once for `concurrency` on the wire.
    static std::size_t alive_limit(std::size_t concurrency) { return 2 * std::max<std::size_t>(concurrency, 1); }

    // For the files. A slot given back, with `refill` for another file at once.
    void release(bool refill);
    // `file` wants a slot again: granted now, or once one is free, before any new file.
    void acquire(FileDownload& file);
    // entries[index] has ended with `st`; its download is destroyed from the loop soon after.
    void finished(std::size_t index, Status st);

private:
    // Starts files in list order while a slot is free; none once one has failed for good.
    void fill();

    DownloadRun& run_;
    const std::span<const core::ManifestEntry* const> entries_;
    core::ProgressReporter& reporter_;
    const std::function<void(std::size_t)>& on_downloaded_;
    const std::size_t limit_;
    const std::size_t alive_limit_;
    std::size_t next_ = 0;
    std::size_t on_wire_ = 0;
    std::deque<FileDownload*> waiting_;  // retries waiting for a slot, before any new file
    std::optional<Error> first_failure_;
    std::unordered_map<std::size_t, std::unique_ptr<FileDownload>> alive_;
    EarlyFlush early_flush_;
};

}  // namespace kestrum::transfer
