#pragma once
// One whole-file attempt: a GET, or a Range request after what an earlier attempt kept, received
// into the partial file (or memory, for a small body) and judged by its status, Content-Range,
// length and digest.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "core/manifest.hpp"
#include "core/progress.hpp"
#include "platform/fs.hpp"
#include "transfer/body_writer.hpp"
#include "transfer/http.hpp"
#include "transfer/patch_tree.hpp"
#include "transfer/staging.hpp"
#include "transfer/transfer_loop.hpp"
#include "transfer/tuning.hpp"

namespace kestrum::transfer {

struct DownloadContext;

// Takes back everything an attempt had counted.
void roll_back(std::atomic<std::uint64_t>& attempt_bytes, core::ProgressReporter& reporter);

// Made and prepared off the loop or on it; its handler runs on the loop, which it never holds up: a
// large body's partial file is opened, and its writer started, on a worker while the transfer is
// paused, and the transfer is paused again whenever the writer is behind.
class WholeFileAttempt {
public:
    WholeFileAttempt(const DownloadContext& ctx, const DownloadTuning& tuning, TransferLoop& loop,
                     const FileUrls& urls, const core::ManifestEntry& entry, const platform::Directory& parts,
                     const PartName& part, std::atomic<std::uint64_t>& attempt_bytes, core::ProgressReporter& reporter)
        : ctx_(ctx), tuning_(tuning), loop_(loop), urls_(urls), entry_(entry), parts_(parts), part_(part),
          attempt_bytes_(attempt_bytes), reporter_(reporter) {}
    ~WholeFileAttempt() { give_block(std::move(body_)); }
    WholeFileAttempt(const WholeFileAttempt&) = delete;
    WholeFileAttempt& operator=(const WholeFileAttempt&) = delete;

    // Picks up what an earlier attempt or session left. True when the partial file already is the
    // wanted file, verified: no request is needed.
    Result<bool> prepare();
    // Before the request: whether it will go on after what is kept, with a Range.
    bool resuming() const { return offset_ != 0 && !from_first_byte_; }
    // Whether the request sent went on after what was kept.
    bool resumed() const { return sent_range_; }
    // Whether the server answered it (a response head arrived): a resumption that never reached
    // the server (it was down, or the network) says nothing of how the server treats ranges.
    bool answered() const { return answered_; }
    // The request asks for the whole file, whatever is kept; what comes replaces it.
    void from_first_byte() { from_first_byte_ = true; }
    // The request that fetches the rest.
    Result<std::pair<std::string, std::vector<std::string>>> request() const;
    // Receives the response into the partial file.
    ResponseHandler handler();
    // On the loop: the request has been started as `id`.
    void sent(TransferId id) { id_ = id; }
    // On the loop: runs `then` at once, or once the opening of the partial file under way has
    // ended; an attempt is concluded only after it.
    void when_opened(std::function<void()> then);
    // Judges the attempt once its request has ended.
    Status conclude(const TransferOutcome& outcome);
    // After a successful conclude: the file verified in memory, when it was never written to parts.
    const std::vector<std::byte>* verified_body() const { return in_memory_ ? &body_ : nullptr; }

private:
    Status resume();
    Status open_partial();
    // Writes out a body kept in memory; with `complete`, an empty one too (an empty file).
    Status write_buffered(bool complete);
    void hash_body() { hasher_.update(std::span(reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size())); }
    Status on_head(const ResponseHead& head);
    Status on_piece(std::span<const std::uint8_t> piece);
    bool has_room();
    Status finish();
    void count(std::uint64_t n) {
        attempt_bytes_ += n;
        reporter_.add_bytes(n);
    }
    // Waits until everything received is hashed and on its way to the disk.
    Status drain() { return writer_ ? writer_->finish() : Status{}; }

    const DownloadContext& ctx_;
    const DownloadTuning& tuning_;
    TransferLoop& loop_;
    const FileUrls& urls_;
    const core::ManifestEntry& entry_;
    const platform::Directory& parts_;
    const PartName& part_;
    std::atomic<std::uint64_t>& attempt_bytes_;
    core::ProgressReporter& reporter_;

    bool partial_exists_ = false;
    std::uint64_t offset_ = 0;
    Sha256 hasher_;
    platform::File file_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t start_offset_ = 0;
    std::chrono::steady_clock::time_point last_report_;
    std::unique_ptr<HashingWriter> writer_;
    bool buffered_ = false;
    std::vector<std::byte> body_;
    bool in_memory_ = false;
    std::optional<Error> failure_;
    bool from_first_byte_ = false;
    mutable bool sent_range_ = false;
    bool answered_ = false;
    bool discard_partial_ = false;  // what came cannot be the file's: the partial file goes
    TransferId id_ = 0;
    // The opening of a large body's partial file and writer, on a worker, and what waits for it.
    bool opening_ = false;
    std::optional<Error> open_failure_;
    std::function<void()> after_open_;
};

}  // namespace kestrum::transfer
