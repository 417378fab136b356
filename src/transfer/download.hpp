#pragma once
// Downloading one manifest file into staging: through a partial file that survives failures and
// is resumed with a Range request, hashed while it streams in, with retries, and for large files a
// chunked delta update from the old local copy first.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/url.hpp"
#include "config/log.hpp"
#include "core/manifest.hpp"
#include "core/progress.hpp"
#include "platform/fs.hpp"
#include "transfer/fastcdc.hpp"
#include "transfer/patch_tree.hpp"

namespace kestrum::transfer {

// The directories downloads write in, each opened once per session without following links and
// shared by every download: a file costs no path walk beyond its own name. Safe to share between
// threads.
class DownloadDirs {
public:
    using Dir = std::shared_ptr<const platform::Directory>;
    // The partial downloads' directory, created when missing.
    Result<Dir> parts(const std::filesystem::path& path);
    // A directory below the staging root (created, with the root, when missing).
    Result<Dir> staging(const std::filesystem::path& root, const std::filesystem::path& rel);

private:
    // Enough for the directories of a large client; beyond it they are opened again.
    static constexpr std::size_t kKeptOpen = 256;
    std::mutex mutex_;
    Dir parts_, staging_root_;
    std::unordered_map<std::string, Dir> staging_;
};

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

// Downloads that an earlier session left in staging (it ended before installing them, or a crash
// undid its install) go back to parts under their content names, where the downloads find them
// and check them again: those at the path and of the size of one of `entries`. The rest stays for
// the session to remove. Returns how many were kept; one that cannot be moved is downloaded again.
std::size_t keep_staged_downloads(const DownloadContext& ctx, std::span<const core::ManifestEntry* const> entries);

inline constexpr std::chrono::milliseconds kDownloadReportInterval{500};

// "{hash in lower case}-{first 16 hex digits of SHA-256 of the lower-cased name}.part" in parts.
std::filesystem::path partial_file_path(const DownloadContext& ctx, const core::ManifestEntry& entry);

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

enum class ChunkedOutcome {
    Rebuilt,   // the partial file holds the wanted file, verified
    Declined,  // the old copy shares too little with the wanted file: nothing was written
};

// A look at a large old copy (see sample_chunks) taken before its chunk list has come.
struct OldCopySample {
    ChunkerParams params;
    std::uint64_t file_size = 0;
    Result<std::vector<IndexedChunk>> chunks;
};

// The sample of the entry's old copy, of `file_size` bytes, that chunked_update takes with these
// sizes; nothing when the copy is small enough to be read whole.
std::optional<OldCopySample> sample_old_copy(const DownloadContext& ctx, const core::ManifestEntry& entry,
                                             const ChunkerParams& params, std::uint64_t file_size);

// Rebuilds the wanted file in the partial file from the local copy's chunks and Range requests
// for the rest, each failed request tried again like a download. Adds what it produces to
// `attempt_bytes` and the reporter's byte count. On failure the partial file holds the wanted
// file's first bytes, verified chunk by chunk, for a whole-file download to go on from.
// `list` is the chunk list when the caller has already fetched it (see chunk_list_fetch);
// otherwise it is fetched here, once a local copy is found. `sample` is used when it was taken
// with the list's sizes from a copy of the same size; otherwise the sample is taken here.
Result<ChunkedOutcome> chunked_update(const DownloadContext& ctx, const core::ManifestEntry& entry,
                                      const std::filesystem::path& partial, std::atomic<std::uint64_t>& attempt_bytes,
                                      core::ProgressReporter& reporter,
                                      std::optional<Result<Document>> list = std::nullopt,
                                      std::optional<OldCopySample> sample = std::nullopt);

// The GET of an entry's chunk list, for a caller that sends it itself.
Result<std::unique_ptr<DocumentFetch>> chunk_list_fetch(const DownloadContext& ctx, const core::ManifestEntry& entry);

// A header value as the checks compare it: absent, or holding anything but printable ASCII and
// tab, counts as the empty text.
std::string sanitized_header(const std::optional<std::string>& value);

// Whether a 206 answer to "Range: bytes=first-..." covers exactly what was asked: its Content-Range
// must read "bytes first-last/total", the form servers write, and nothing else.
bool content_range_matches(const ResponseHead& head, std::uint64_t first, std::uint64_t last, std::uint64_t total);

}  // namespace kestrum::transfer
