#pragma once
// One file's download on the transfer loop: the chunked update first for a large file, then
// whole-file attempts with pauses between them, then staging.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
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
    const DownloadTuning& tuning;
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

private:
    // The chunked update's requests, sent from its threads as transfers of the loop, each holding
    // a slot of the scheduler's: the update lends the file's own to them, and takes one again
    // before the whole-file attempt.
    class Runs final : public RangeSender {
    public:
        explicit Runs(FileDownload& file) : file_(file) {}
        TransferOutcome get(const std::string& url, const std::vector<std::string>& headers,
                            const ResponseHandler& handler, const std::function<void()>& sent) override;

    private:
        FileDownload& file_;
    };
    void send_run(const std::string& url, const std::vector<std::string>& headers, const ResponseHandler& handler,
                  std::function<void(TransferOutcome)> done);

    void next_attempt();
    void prepared();
    void prepare_off_loop();
    void fetch_chunk_list();
    void list_and_sample_in();
    Result<bool> prepare();
    Result<bool> stage_complete();
    void send();
    void transfer_ended(TransferOutcome outcome);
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
    Runs runs_{*this};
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
    bool from_first_byte_ = false;  // the attempt before resumed, and failed
    std::unique_ptr<WholeFileAttempt> attempt_;
    Result<bool> step_ = false;
};

}  // namespace kestrum::transfer
