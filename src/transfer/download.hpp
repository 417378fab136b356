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
#include "transfer/body_writer.hpp"
#include "transfer/patch_tree.hpp"
#include "transfer/range.hpp"
#include "transfer/staging.hpp"
#include "transfer/tuning.hpp"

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
    // How a large body's blocks reach its partial file; unset, written as they are. Tests slow the
    // disk down or fail it here.
    BlockWrite write_block = {};
    // Unset: derive_download_tuning for the cores the process may run on.
    std::optional<DownloadTuning> tuning = std::nullopt;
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
