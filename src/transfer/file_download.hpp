#pragma once
// One file's download on the transfer loop: the chunked update first for a large file, then
// whole-file attempts with pauses between them, then staging.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/error.hpp"
#include "core/manifest.hpp"
#include "core/progress.hpp"
#include "transfer/chunked.hpp"
#include "transfer/download.hpp"
#include "transfer/patch_tree.hpp"
#include "transfer/staging.hpp"
#include "transfer/transfer_loop.hpp"
#include "transfer/whole_file_attempt.hpp"

namespace kestrum::transfer {

class DownloadScheduler;

// The names in parts when the downloads started.
using PartsLeft = std::unordered_set<std::string>;

// What the downloads of one call share.
struct DownloadRun {
    const DownloadContext& ctx;
    TransferLoop& loop;
    FileUrls urls;
    const PartsLeft* left;  // null when parts could not be listed
    // Files up to this size have their disk work done on the loop rather than by a worker.
    std::uint64_t on_loop_max;
};

// The requests run on the loop; everything that touches the disk, or waits, runs off it, one step
// at a time, each started from the end of the one before: a finished body's writing out and
// staging on a worker, what may take long (a pause, a look at an earlier download or the old copy,
// a rebuild) on a waiting thread. Every method runs on the loop but prepare() and stage().
class FileDownload {
public:
    // The file starts holding one of the scheduler's slots on the wire, and ends by telling the
    // scheduler with its `index`.
    FileDownload(DownloadRun& run, DownloadScheduler& scheduler, std::size_t index, const core::ManifestEntry& entry,
                 core::ProgressReporter& reporter);
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    void begin();
    // The scheduler has given the file a slot again, which it had waited for.
    void slot_granted();

private:
    void next_attempt();
    void prepare_off_loop();
    void fetch_chunk_list();
    void list_and_sample_in();
    Result<bool> prepare();
    Result<bool> stage_complete();
    void send();
    void conclude(const TransferOutcome& outcome);
    void attempt_ended();
    void give_back_slot(bool refill = true);
    Status stage();
    void end(Status st);

    DownloadRun& run_;
    DownloadScheduler& scheduler_;
    const std::size_t index_;
    const DownloadContext& ctx_;
    const core::ManifestEntry& entry_;
    core::ProgressReporter& reporter_;
    TransferLoop& loop_;
    bool holds_slot_ = true;
    const PartName part_;
    DownloadDirs::Dir parts_;
    bool try_chunked_;
    std::unique_ptr<DocumentFetch> list_fetch_;
    std::optional<Result<Document>> list_;  // the chunk list, once fetched on the loop
    std::optional<OldCopySample> sample_;   // the old copy's sample, taken meanwhile
    int awaited_ = 0;                       // of the list and the sample
    bool staging_failed_ = false;
    std::atomic<std::uint64_t> attempt_bytes_{0};
    std::uint64_t attempts_ = 0;
    std::unique_ptr<WholeFileAttempt> attempt_;
    Result<bool> step_ = false;
};

}  // namespace kestrum::transfer
