#pragma once
// The scheduler of many files' downloads on one transfer loop: the slots on the wire, the files
// waiting for one, and the files alive.
#include <cstddef>
#include <deque>
#include <filesystem>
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
#include "transfer/transfer_loop.hpp"

namespace kestrum::transfer {

// Hands what is staged to the disk while the downloads go on, so that the install's one flush
// finds little left to write: on a 286 MB tree of small files that flush took a fifth of the
// install. One flush at a time, on a waiting thread, each once another step is staged. Where the
// system refuses (flushing a whole volume takes administrator rights on Windows), or any fails,
// no more are tried: the install's own flush says what is wrong. On the loop.
class EarlyFlush {
public:
    EarlyFlush(TransferLoop& loop, const std::filesystem::path& dir, std::uint64_t step)
        : loop_(loop), dir_(dir), step_(step) {}

    void staged(std::uint64_t bytes);

private:
    TransferLoop& loop_;
    const std::filesystem::path& dir_;
    const std::uint64_t step_;
    std::uint64_t pending_ = 0;
    bool busy_ = false, given_up_ = false;
};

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
    // A file wants a slot (again, or another for its chunked update's Range run): `go` runs once
    // it holds one, at once when one is free, else before any new file starts.
    void acquire(std::function<void()> go);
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
    std::deque<std::function<void()>> waiting_;  // waiting for a slot, before any new file
    std::optional<Error> first_failure_;
    std::unordered_map<std::size_t, std::unique_ptr<FileDownload>> alive_;
    EarlyFlush early_flush_;
};

}  // namespace kestrum::transfer
