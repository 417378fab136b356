#pragma once
// Downloading manifest files into staging: each through a partial file that survives failures and
// is resumed with a Range request, hashed while it streams in, with retries, and for large files a
// chunked delta update from the old local copy first (chunked.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "common/url.hpp"
#include "config/log.hpp"
#include "core/manifest.hpp"
#include "core/progress.hpp"
#include "platform/fs.hpp"
#include "transfer/patch_tree.hpp"
#include "transfer/range.hpp"
#include "transfer/staging.hpp"

namespace kestrum::transfer {

// Built once per patch session and shared read-only by every download.
struct DownloadContext {
    std::shared_ptr<HttpClient> client;
    Url files_url;
    Url chunks_url;
    std::filesystem::path client_dir;
    config::LogSink& log;
    std::filesystem::path staging_dir;
    std::filesystem::path parts_dir;
    std::uint64_t download_retries = 3;
    std::uint64_t chunked_min_bytes = 16 * 1024 * 1024;
    Sleeper sleep = real_sleeper();
    std::shared_ptr<DownloadDirs> dirs = std::make_shared<DownloadDirs>();
    // Threads for the downloads' short disk work (writing out and staging a finished file); 0: one
    // for each core the process may run on, at most one for each file alive.
    std::size_t disk_workers = 0;
    // Files up to this size are written out and staged by the transfer loop itself, between
    // transfers, rather than handed to a worker. Unset: 64 KiB where the process may run on at most
    // two cores, so that a worker has no core of its own; none elsewhere.
    std::optional<std::uint64_t> disk_work_on_loop_max = std::nullopt;
};

inline constexpr std::chrono::milliseconds kDownloadReportInterval{500};

// The pause before a download's next attempt (a file's, or a chunked update's Range run's) after
// its `failed`-th failure in a row.
inline std::chrono::milliseconds retry_pause(std::uint64_t failed) {
    return std::chrono::milliseconds(400 * failed * failed);
}

// Brings files into staging, each verified against the manifest's size and digest, with at most
// `concurrency` in flight, all driven from the calling thread's transfer loop. Files start in list
// order; once one has failed for good no other starts, and those in flight finish (and are kept
// for the next session). `on_downloaded(i)` is called when entries[i] is staged. The result is the
// first failure.
Status download_files(const DownloadContext& ctx, std::span<const core::ManifestEntry* const> entries,
                      std::size_t concurrency, core::ProgressReporter& reporter,
                      const std::function<void(std::size_t)>& on_downloaded);

// One file, as download_files brings it.
Status download_file(const DownloadContext& ctx, const core::ManifestEntry& entry,
                     core::ProgressReporter& reporter);

}  // namespace kestrum::transfer
