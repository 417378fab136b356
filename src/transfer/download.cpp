#include "transfer/download.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/checked.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "transfer/chunk_list.hpp"
#include "transfer/http.hpp"

namespace kestrum::transfer {

namespace {

using Clock = std::chrono::steady_clock;
using core::ManifestEntry;
using core::ProgressReporter;

// Files from this size on are handed to the disk as soon as they are complete.
constexpr std::uint64_t kEarlyWritebackBytes = 256 * 1024;

double seconds_since(Clock::time_point start) {
    return std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
}

// Removes the partial file; only a failure to remove it is an error.
Status remove_partial(const platform::Directory& parts, const std::filesystem::path& name) {
    auto st = parts.remove_file(name);
    if (!st && st.error().kind() == ErrorKind::NotFound) return {};
    return st;
}

// Takes back everything an attempt had counted.
void roll_back(std::atomic<std::uint64_t>& attempt_bytes, ProgressReporter& reporter) {
    reporter.sub_bytes(attempt_bytes.exchange(0));
}

constexpr std::size_t kBlock = 1024 * 1024;

// Blocks are kept between files: a fresh megabyte for every file is a fresh set of page faults,
// which costs more than receiving a small file. One pool for every transfer thread, taken from
// once per file; the blocks were once kept per thread, but mingw's runtime frees a thread's
// storage before the destructors of its thread_local objects run, which crashed every download
// thread as it ended on Windows.
class SpareBlocks {
public:
    std::vector<std::byte> take() {
        {
            std::lock_guard lock(mutex_);
            if (!blocks_.empty()) {
                auto block = std::move(blocks_.back());
                blocks_.pop_back();
                block.clear();
                return block;
            }
        }
        std::vector<std::byte> block;
        block.reserve(kBlock);
        return block;
    }
    void give(std::vector<std::byte>&& block) {
        if (block.capacity() < kBlock) return;
        std::lock_guard lock(mutex_);
        if (blocks_.size() < kKept) blocks_.push_back(std::move(block));
    }

private:
    static constexpr std::size_t kKept = 24;
    std::mutex mutex_;
    std::vector<std::vector<std::byte>> blocks_;
};

// Lives until the process ends, so that no thread still transferring meets it destroyed.
SpareBlocks& spare_blocks() {
    static auto* blocks = new SpareBlocks;
    return *blocks;
}

std::vector<std::byte> take_block() { return spare_blocks().take(); }

void give_block(std::vector<std::byte>&& block) { spare_blocks().give(std::move(block)); }

// Hashes and writes a body of more than one block in large blocks, each on a thread of its own,
// so that receiving, hashing and writing overlap: a fast line then waits for the slower of the two
// rather than for both in turn. Many small writes would cost far more than the copy itself. (A
// smaller body is kept whole and written once it is in.)
class HashingWriter {
public:
    static constexpr std::size_t kQueued = 4;

    HashingWriter(platform::File& file, Sha256& hasher)
        : file_(file), hasher_(hasher), current_(take_block()), hash_thread_([this] { work(Stage::Hash); }),
          write_thread_([this] { work(Stage::Write); }) {}
    ~HashingWriter() {
        (void)finish();
        give_block(std::move(current_));
        for (auto& block : spare_) give_block(std::move(block));
        for (auto& q : queue_) give_block(std::move(q.block));
    }
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    Status add(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), kBlock - current_.size());
            current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            if (current_.size() == kBlock) KS_TRY(hand_over());
        }
        return {};
    }

    // Writes out everything added so far and stops the threads; returns the first error.
    Status finish() {
        if (!hash_thread_.joinable()) return result();
        auto st = hand_over();
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        hash_thread_.join();
        write_thread_.join();
        if (!st) return st;
        return result();
    }

private:
    enum Stage : std::size_t { Hash = 0, Write = 1 };
    // A block on its way, and which of the two threads are done with it.
    struct Queued {
        std::vector<std::byte> block;
        bool done[2] = {false, false};
    };

    Status result() {
        std::lock_guard lock(mutex_);
        if (error_) return std::unexpected(*error_);
        return {};
    }

    Status hand_over() {
        if (current_.empty()) return {};
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return queue_.size() < kQueued || error_; });
        if (error_) return std::unexpected(*error_);
        queue_.push_back(Queued{std::move(current_)});
        if (spare_.empty()) {
            current_ = take_block();
        } else {
            current_ = std::move(spare_.back());
            spare_.pop_back();
            current_.clear();
        }
        lock.unlock();
        cv_.notify_all();
        return {};
    }

    // Each thread takes the blocks in order; a block is reused once both are done with it. Neither
    // changes a block, so both read it at once without holding the lock (a deque keeps its other
    // elements in place as blocks come and go).
    void work(Stage stage) {
        std::uint64_t next = 0;  // the number of the thread's next block, counted since the start
        for (;;) {
            Queued* q = nullptr;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return next - front_number_ < queue_.size() || closing_; });
                if (next - front_number_ >= queue_.size()) return;
                q = &queue_[static_cast<std::size_t>(next - front_number_)];
            }
            Status st;
            if (stage == Stage::Hash) {
                hasher_.update(std::span(reinterpret_cast<const std::uint8_t*>(q->block.data()), q->block.size()));
            } else if (!failed_) {
                st = file_.write_all(q->block);
            }
            std::lock_guard lock(mutex_);
            if (!st && !error_) {
                error_ = std::move(st).error();
                failed_ = true;
            }
            q->done[stage] = true;
            ++next;
            while (!queue_.empty() && queue_.front().done[Stage::Hash] && queue_.front().done[Stage::Write]) {
                spare_.push_back(std::move(queue_.front().block));
                queue_.pop_front();
                ++front_number_;
            }
            cv_.notify_all();
        }
    }

    platform::File& file_;
    Sha256& hasher_;
    std::vector<std::byte> current_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    std::vector<std::vector<std::byte>> spare_;
    std::uint64_t front_number_ = 0;  // the number of the block at the queue's front
    std::optional<Error> error_;
    bool closing_ = false;
    bool failed_ = false;  // the writer's own: after a failed write it only marks blocks done
    std::thread hash_thread_, write_thread_;
};

// A download's name in parts, worked out when first needed: a small file that comes whole in one
// response never needs one. A file's steps run one after another, so no two threads ask at once.
class PartName {
public:
    PartName(const DownloadContext& ctx, const ManifestEntry& entry) : ctx_(ctx), entry_(entry) {}
    const std::filesystem::path& path() const {
        if (path_.empty()) {
            path_ = partial_file_path(ctx_, entry_);
            name_ = path_.filename();
        }
        return path_;
    }
    const std::filesystem::path& name() const {
        path();
        return name_;
    }

private:
    const DownloadContext& ctx_;
    const ManifestEntry& entry_;
    mutable std::filesystem::path path_, name_;
};

class WholeFileAttempt {
public:
    WholeFileAttempt(const DownloadContext& ctx, const FileUrls& urls, const ManifestEntry& entry,
                     const platform::Directory& parts, const PartName& part, std::atomic<std::uint64_t>& attempt_bytes,
                     ProgressReporter& reporter)
        : ctx_(ctx), urls_(urls), entry_(entry), parts_(parts), part_(part), attempt_bytes_(attempt_bytes),
          reporter_(reporter) {}
    ~WholeFileAttempt() { give_block(std::move(body_)); }
    WholeFileAttempt(const WholeFileAttempt&) = delete;
    WholeFileAttempt& operator=(const WholeFileAttempt&) = delete;

    // Picks up what an earlier attempt or session left. True when the partial file already is the
    // wanted file, verified: no request is needed.
    Result<bool> prepare();
    // The request that fetches the rest.
    Result<std::pair<std::string, std::vector<std::string>>> request() const;
    // Receives the response into the partial file.
    ResponseHandler handler();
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
    Status finish();
    void count(std::uint64_t n) {
        attempt_bytes_ += n;
        reporter_.add_bytes(n);
    }
    // Waits until everything received is hashed and on its way to the disk.
    Status drain() { return writer_ ? writer_->finish() : Status{}; }

    const DownloadContext& ctx_;
    const FileUrls& urls_;
    const ManifestEntry& entry_;
    const platform::Directory& parts_;
    const PartName& part_;
    std::atomic<std::uint64_t>& attempt_bytes_;
    ProgressReporter& reporter_;

    bool partial_exists_ = false;
    std::uint64_t offset_ = 0;
    Sha256 hasher_;
    platform::File file_;
    Clock::time_point start_;
    std::uint64_t start_offset_ = 0;
    Clock::time_point last_report_;
    std::unique_ptr<HashingWriter> writer_;
    bool buffered_ = false;
    std::vector<std::byte> body_;
    bool in_memory_ = false;
    std::optional<Error> failure_;
};

Status WholeFileAttempt::resume() {
    const auto info = parts_.info(part_.name());
    if (!info || !info->exists) return {};
    partial_exists_ = true;
    // Only a file of our own is resumed: a link planted here is removed, never written through.
    if (info->size > entry_.size || !info->is_regular()) {
        KS_TRY(parts_.remove_file(part_.name()));
        partial_exists_ = false;
        return {};
    }
    if (info->size == 0) return {};
    // The prefix already on disk joins the digest and the progress at once.
    KS_TRY_ASSIGN(auto file, platform::File::open(parts_, part_.name(), platform::File::Mode::Read));
    constexpr std::size_t kBuffer = 1024 * 1024;
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBuffer);
    std::uint64_t n = 0;
    for (;;) {
        KS_TRY_ASSIGN(const std::size_t got, file.read(std::span(buffer.get(), kBuffer)));
        if (got == 0) break;
        hasher_.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.get()), got));
        n += got;
    }
    offset_ = n;
    count(n);
    return {};
}

Status WholeFileAttempt::on_head(const ResponseHead& head) {
    const std::string& name = entry_.name;
    if (head.status == 206 && offset_ != 0) {
        if (!content_range_matches(head, offset_, entry_.size - 1, entry_.size)) {
            KS_TRY(remove_partial(parts_, part_.name()));
            return fail("unexpected Content-Range for " + name + ": " + excerpt(sanitized_header(head.header("content-range"))));
        }
    } else if (head.status.is_success()) {
        if (offset_ != 0) {
            // The server ignored the range: start over from the first byte.
            roll_back(attempt_bytes_, reporter_);
            hasher_ = Sha256();
            offset_ = 0;
        }
    } else {
        return fail(server_returned(head.status, name));
    }
    if (head.content_length && *head.content_length != entry_.size - offset_) {
        return fail("unexpected Content-Length for " + name + ": expected " + std::to_string(entry_.size - offset_) +
                    ", got " + std::to_string(*head.content_length));
    }
    start_offset_ = offset_;
    if (entry_.size - offset_ <= kBlock) {
        // A small body is kept in memory and written whole once received, off the transfers' thread.
        buffered_ = true;
        body_ = take_block();
    } else {
        KS_TRY(open_partial());
        writer_ = std::make_unique<HashingWriter>(file_, hasher_);
    }
    start_ = Clock::now();
    last_report_ = start_ - std::chrono::seconds(1);  // the first piece is reported at once
    return {};
}

Status WholeFileAttempt::on_piece(std::span<const std::uint8_t> piece) {
    const auto sum = checked_add(offset_, piece.size());
    if (!sum) return fail("downloaded byte count overflow");
    const std::uint64_t next = *sum;
    if (next > entry_.size) {
        (void)drain();
        (void)file_.close();
        buffered_ = false;
        KS_TRY(remove_partial(parts_, part_.name()));
        return fail("server sent more data than declared for " + entry_.name);
    }
    if (buffered_) {
        const auto bytes = std::as_bytes(piece);
        body_.insert(body_.end(), bytes.begin(), bytes.end());
    } else {
        KS_TRY(writer_->add(std::as_bytes(piece)));
    }
    offset_ = next;
    count(piece.size());
    const auto now = Clock::now();
    if (now - last_report_ >= kDownloadReportInterval || offset_ == entry_.size) {
        const double speed = static_cast<double>(offset_ - start_offset_) / seconds_since(start_);
        reporter_.report_download(entry_.name, entry_.size, offset_, speed);
        last_report_ = now;
    }
    return {};
}

Status WholeFileAttempt::finish() {
    const std::string& name = entry_.name;
    if (offset_ != entry_.size) {
        return fail("downloaded size mismatch for " + name + ": expected " + std::to_string(entry_.size) + ", got " +
                    std::to_string(offset_));
    }
    if (!digests_equal(hasher_.finish_hex(), entry_.hash)) {
        KS_TRY(remove_partial(parts_, part_.name()));
        return fail("SHA-256 mismatch for " + name);
    }
    return {};
}

Result<bool> WholeFileAttempt::prepare() {
    KS_TRY(resume());
    if (!partial_exists_ || offset_ != entry_.size) return false;
    // Downloaded whole by an earlier session, or an earlier attempt.
    if (digests_equal(hasher_.finish_hex(), entry_.hash)) return true;
    // Changed on the disk since: never installed, downloaded again.
    ctx_.log.write(config::LogLevel::Info,
                   "the earlier download of " + entry_.name + " no longer matches its digest: downloading it again");
    KS_TRY(remove_partial(parts_, part_.name()));
    roll_back(attempt_bytes_, reporter_);
    hasher_ = Sha256();
    offset_ = 0;
    partial_exists_ = false;
    return false;
}

Result<std::pair<std::string, std::vector<std::string>>> WholeFileAttempt::request() const {
    KS_TRY_ASSIGN(std::string url, urls_.of(entry_.path));
    std::vector<std::string> headers{kIdentityEncoding};
    if (offset_ != 0) headers.push_back("Range: bytes=" + std::to_string(offset_) + "-");
    return std::pair{std::move(url), std::move(headers)};
}

ResponseHandler WholeFileAttempt::handler() {
    ResponseHandler handler;
    handler.on_head = [this](const ResponseHead& head) {
        if (auto st = on_head(head); !st) failure_ = std::move(st).error();
        return !failure_;
    };
    handler.on_data = [this](std::span<const std::uint8_t> piece) {
        if (auto st = on_piece(piece); !st) failure_ = std::move(st).error();
        return !failure_;
    };
    return handler;
}

Status WholeFileAttempt::open_partial() {
    const auto mode = start_offset_ != 0 ? platform::File::Mode::Append : platform::File::Mode::Truncate;
    KS_TRY_ASSIGN(file_, platform::File::open(parts_, part_.name(), mode));
    return {};
}

Status WholeFileAttempt::write_buffered(bool complete) {
    if (!buffered_ || (body_.empty() && !complete)) return {};
    KS_TRY(open_partial());
    hash_body();
    return file_.write_all(body_);
}

Status WholeFileAttempt::conclude(const TransferOutcome& outcome) {
    const bool complete = outcome.kind == TransferOutcome::Kind::Complete;
    // A small body that came whole in one response is verified in memory and written straight
    // into staging: with nothing to resume after, a partial file and its rename would only cost
    // two system calls. One torn there by a crash is caught like any staged download: the next
    // session checks its digest before it installs it.
    if (complete && buffered_ && !partial_exists_ && offset_ == entry_.size) {
        hash_body();
        KS_TRY(finish());
        in_memory_ = true;
        return {};
    }
    // Whatever arrived is kept for the next attempt to resume after, even when this one failed.
    if (auto st = write_buffered(complete); !st && complete) return st;
    if (auto st = drain(); !st && !failure_ && outcome.kind != TransferOutcome::Kind::BodyFailed) return st;
    switch (outcome.kind) {
        case TransferOutcome::Kind::SendFailed: {
            const auto url = urls_.of(entry_.path);
            return fail("request failed for " + (url ? *url : entry_.name), *outcome.error);
        }
        case TransferOutcome::Kind::BodyFailed:
            return fail("connection interrupted while downloading " + entry_.name, *outcome.error);
        case TransferOutcome::Kind::Stopped:
            return std::unexpected(std::move(*failure_));
        case TransferOutcome::Kind::Complete:
            break;
    }
    // No flush here: the install flushes every staged file at once before it commits. The disk
    // starts on a larger file now, beside the transfers, so that the flush finds little left to
    // write. For a small one the call costs about as much as writing it, time that two cores take
    // from the downloads; the install's one flush takes the small ones together.
    if (entry_.size >= kEarlyWritebackBytes) file_.start_writeback();
    KS_TRY(file_.close());
    return finish();
}

// Hands what is staged to the disk while the downloads go on, so that the install's one flush
// finds little left to write: on a 286 MB tree of small files that flush took a fifth of the
// install. One flush at a time, on a thread of its own, each once another 32 MiB are staged.
// Where the system refuses (flushing a whole volume takes administrator rights on Windows), or
// any fails, no more are tried: the install's own flush says what is wrong.
class EarlyFlush {
public:
    explicit EarlyFlush(const std::filesystem::path& dir) : dir_(dir) {}
    ~EarlyFlush() {
        if (thread_.joinable()) thread_.join();
    }
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

    // From one thread only.
    void staged(std::uint64_t bytes) {
        pending_ += bytes;
        if (pending_ < kEvery || busy_.load() || given_up_.load()) return;
        pending_ = 0;
        if (thread_.joinable()) thread_.join();
        busy_ = true;
        try {
            thread_ = std::thread([this] {
                if (!platform::sync_file_system(dir_)) given_up_ = true;
                busy_ = false;
            });
        } catch (const std::system_error&) {
            busy_ = false;
        }
    }

private:
    static constexpr std::uint64_t kEvery = 32 * 1024 * 1024;
    const std::filesystem::path& dir_;
    std::uint64_t pending_ = 0;
    std::atomic<bool> busy_{false}, given_up_{false};
    std::thread thread_;
};

// The names in parts when the downloads started.
using PartsLeft = std::unordered_set<std::string>;

// What the downloads of one call share.
struct Run {
    const DownloadContext& ctx;
    TransferLoop& loop;
    FileUrls urls;
    const PartsLeft* left;  // null when parts could not be listed
    // Files up to this size have their disk work done on the loop rather than by a worker.
    std::uint64_t on_loop_max;
};

// One file's download, driven by the transfer loop: the chunked update first for a large file,
// then whole-file attempts with pauses between them, then staging. The requests run on the loop;
// everything that touches the disk, or waits, runs off it, one step at a time, each started from
// the end of the one before: a finished body's writing out and staging on a worker, what may take
// long (a pause, a look at an earlier download or the old copy, a rebuild) on a waiting thread.
class FileDownload {
public:
    // The file starts holding one of the transfer slots; `release(refill)` gives it back (with
    // `refill`, for another file at once), `acquire` runs its argument once the file holds one again.
    FileDownload(Run& run, const ManifestEntry& entry, ProgressReporter& reporter,
                 std::function<void(Status)> finished, std::function<void(bool)> release,
                 std::function<void(std::function<void()>)> acquire)
        : run_(run), ctx_(run.ctx), entry_(entry), reporter_(reporter), loop_(run.loop),
          finished_(std::move(finished)), release_(std::move(release)), acquire_(std::move(acquire)),
          part_(run.ctx, entry), try_chunked_(entry.size >= run.ctx.chunked_min_bytes) {}

    void begin() {
        if (ctx_.download_retries == 0) return end(fail("download failed without an error"));
        auto parts = ctx_.dirs->parts(ctx_.parts_dir);
        if (!parts) return end(std::unexpected(std::move(parts).error()));
        parts_ = std::move(*parts);
        next_attempt();
    }

private:
    // On the loop. Each step's result is kept in step_ by the worker.
    void next_attempt() {
        attempt_bytes_ = 0;
        if (try_chunked_) return fetch_chunk_list();
        // Most files have nothing to pick up: a look costs less than handing the step to a worker,
        // and for a first attempt the listing made before any file started tells without one.
        const PartsLeft* left = run_.left;
        bool nothing_left =
            attempts_ == 0 && left && (left->empty() || !left->contains(path_to_utf8(part_.name())));
        if (!nothing_left) {
            const auto info = parts_->info(part_.name());
            nothing_left = info && !info->exists;
            if (!nothing_left && info && info->is_regular() && info->size <= kBlock) {
                step_ = prepare();
                return send();
            }
        }
        if (!nothing_left) return prepare_off_loop();
        attempt_ = std::make_unique<WholeFileAttempt>(ctx_, run_.urls, entry_, *parts_, part_, attempt_bytes_, reporter_);
        step_ = false;
        send();
    }

    void prepare_off_loop() {
        loop_.run_waiting([this] { step_ = prepare(); }, [this] { send(); });
    }

    // A large file with an old copy and nothing left from before: its chunk list comes over the
    // loop's connections, which the whole file then reuses when the old copy is not worth it.
    // Meanwhile a waiting thread cuts the sample of the old copy with the sizes most lists use, so
    // that a wholly new file is known for one as soon as its list is in.
    void fetch_chunk_list() {
        const auto left = parts_->info(part_.name());
        const auto local = platform::file_info(entry_.path.under(ctx_.client_dir), platform::Follow::No);
        if (!left || left->exists || !local || !local->is_regular() || local->size == 0) return prepare_off_loop();
        auto fetch = chunk_list_fetch(ctx_, entry_);
        if (!fetch) return prepare_off_loop();  // the chunked update says why
        list_fetch_ = std::move(*fetch);
        awaited_ = 2;
        fetch_document(loop_, *list_fetch_, [this](Result<Document> got) {
            list_ = std::move(got);
            list_fetch_.reset();
            list_and_sample_in();
        });
        loop_.run_waiting([this, size = local->size] { sample_ = sample_old_copy(ctx_, entry_, kDefaultChunker, size); },
                          [this] { list_and_sample_in(); });
    }

    void list_and_sample_in() {
        if (--awaited_ == 0) prepare_off_loop();
    }

    // On a waiting thread: the chunked update when it is due, then the whole-file attempt's
    // preparation. The result says whether the file is already complete.
    Result<bool> prepare() {
        if (try_chunked_) {
            const auto info = parts_->info(part_.name());
            if (!info || !info->exists) {
                try_chunked_ = false;  // at most once per download
                auto outcome = chunked_update(ctx_, entry_, part_.path(), attempt_bytes_, reporter_, std::move(list_),
                                              std::move(sample_));
                list_.reset();
                sample_.reset();
                if (outcome && *outcome == ChunkedOutcome::Rebuilt) return stage_complete();
                if (!outcome) {
                    // What was rebuilt in order stays: the whole-file download goes on after it.
                    const auto kept = parts_->info(part_.name());
                    const std::uint64_t rebuilt = kept && kept->is_regular() ? kept->size : 0;
                    ctx_.log.write(config::LogLevel::Info,
                                   "chunked update unavailable for " + entry_.name + ", using a full download: " +
                                       outcome.error().chain() +
                                       (rebuilt ? " (going on after the " + std::to_string(rebuilt) + " bytes rebuilt)"
                                                : ""));
                }
                roll_back(attempt_bytes_, reporter_);
            }
        }
        attempt_ = std::make_unique<WholeFileAttempt>(ctx_, run_.urls, entry_, *parts_, part_, attempt_bytes_, reporter_);
        KS_TRY_ASSIGN(const bool complete, attempt_->prepare());
        if (!complete) return false;
        return stage_complete();
    }

    Result<bool> stage_complete() {
        KS_TRY(stage());
        return true;
    }

    void send() {
        if (!step_) return attempt_ended();
        if (*step_) return end({});
        auto request = attempt_->request();
        if (!request) {
            step_ = std::unexpected(std::move(request).error());
            return attempt_ended();
        }
        loop_.start(request->first, request->second, attempt_->handler(), [this](TransferOutcome outcome) {
            // The whole body is in: the next file's transfer need not wait for this one's disk work.
            // A failed transfer keeps its slot through the pause before the next attempt, so that
            // a failing server is not asked for more files meanwhile.
            if (outcome.kind == TransferOutcome::Kind::Complete) give_back_slot();
            if (entry_.size <= run_.on_loop_max) {
                conclude(outcome);
                return attempt_ended();
            }
            loop_.run_on_worker([this, outcome = std::move(outcome)] { conclude(outcome); },
                                [this] { attempt_ended(); });
        });
    }

    void conclude(const TransferOutcome& outcome) {
        auto st = attempt_->conclude(outcome);
        step_ = st ? stage_complete() : std::unexpected(std::move(st).error());
    }

    void attempt_ended() {
        attempt_.reset();
        if (step_) return end({});
        if (staging_failed_) return end(std::unexpected(std::move(step_).error()));
        roll_back(attempt_bytes_, reporter_);
        const std::uint64_t n = ++attempts_;
        if (n >= ctx_.download_retries) return end(std::unexpected(std::move(step_).error()));
        loop_.run_waiting([this, n] { ctx_.sleep(std::chrono::milliseconds(400 * n * n)); }, [this] {
            if (holds_slot_) return next_attempt();
            // The body had come whole but did not pass: the next attempt waits for a slot.
            acquire_([this] {
                holds_slot_ = true;
                next_attempt();
            });
        });
    }

    void give_back_slot(bool refill = true) {
        if (!holds_slot_) return;
        holds_slot_ = false;
        release_(refill);
    }

    // Off the loop, but for a small file on two cores. Moved into staging (or written there, when
    // verified in memory), where it stays until a session installs it: a session that ends before
    // its install, or whose install a crash undoes (which moves the installed files back), leaves
    // it for the next one (keep_staged_downloads). No flush of its own: the install flushes
    // everything staged at once.
    Status stage() {
        auto staged = [&]() -> Status {
            KS_TRY_ASSIGN(const auto dir, ctx_.dirs->staging(ctx_.staging_dir, entry_.path.native().parent_path()));
            const auto name = entry_.path.native().filename();
            if (const auto* body = attempt_ ? attempt_->verified_body() : nullptr) {
                KS_TRY_ASSIGN(auto file, platform::File::open(*dir, name, platform::File::Mode::Truncate));
                KS_TRY(file.write_all(*body));
                return file.close();
            }
            return parts_->rename(part_.name(), *dir, name);
        }();
        attempt_.reset();
        if (staged) return {};
        staging_failed_ = true;
        return fail("cannot stage " + entry_.name, std::move(staged).error());
    }

    void end(Status st) {
        attempt_.reset();
        // The next file starts once this one's end is counted: after a failure, none does.
        give_back_slot(false);
        finished_(std::move(st));  // may destroy this object
    }

    Run& run_;
    const DownloadContext& ctx_;
    const ManifestEntry& entry_;
    ProgressReporter& reporter_;
    TransferLoop& loop_;
    std::function<void(Status)> finished_;
    std::function<void(bool)> release_;
    std::function<void(std::function<void()>)> acquire_;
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

}  // namespace

std::string sanitized_header(const std::optional<std::string>& value) {
    if (!value) return {};
    for (unsigned char c : *value) {
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
    }
    return *value;
}

bool content_range_matches(const ResponseHead& head, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return sanitized_header(head.header("content-range")) ==
           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

std::filesystem::path partial_file_path(const DownloadContext& ctx, const ManifestEntry& entry) {
    const std::string key = sha256_hex(ascii_lowercase(entry.name)).substr(0, 16);
    return ctx.parts_dir / (ascii_lowercase(entry.hash) + "-" + key + ".part");
}

Status download_files(const DownloadContext& ctx, std::span<const ManifestEntry* const> entries,
                      std::size_t concurrency, ProgressReporter& reporter,
                      const std::function<void(std::size_t)>& on_downloaded) {
    if (entries.empty()) return {};
    // `concurrency` bounds the transfers on the wire. A file gives its slot back as soon as its body
    // is in, so that its disk work overlaps the next transfers, as a sequential downloader's would
    // follow them; at most as many again may be finishing meanwhile.
    const std::size_t limit = std::max<std::size_t>(concurrency, 1);
    const std::size_t alive_limit = 2 * limit;
    // A waiting thread for every file alive, so that none waits for another's pause or rebuild;
    // the short disk work goes to no more workers than there are cores to run them. On two cores,
    // a worker for every file alive spent a tenth of a real-shaped tree's install in waking them,
    // and one worker alone could not keep up with 256 KiB files.
    const unsigned cores = platform::usable_cores();
    std::size_t disk_workers = ctx.disk_workers;
    if (disk_workers == 0) disk_workers = std::clamp<std::size_t>(cores, 1, alive_limit);
    KS_TRY_ASSIGN(const auto loop, TransferLoop::create(ctx.client, disk_workers, alive_limit));
    KS_TRY_ASSIGN(auto urls, FileUrls::create(ctx.files_url));
    // What earlier sessions left, listed once; when it cannot be listed, every file looks for itself.
    std::optional<PartsLeft> left;
    if (auto listed = platform::list_directory(ctx.parts_dir)) {
        left.emplace();
        for (auto& e : *listed) left->insert(std::move(e.name));
    } else if (listed.error().kind() == ErrorKind::NotFound) {
        left.emplace();
    }
    // On two cores a worker runs only on the core of the transfers or of the server's answers:
    // for a small file, waking it and being woken in turn cost more than the disk work itself.
    const std::uint64_t on_loop_max = ctx.disk_work_on_loop_max.value_or(cores <= 2 ? 64 * 1024 : 0);
    Run run{ctx, *loop, std::move(urls), left ? &*left : nullptr, on_loop_max};
    std::size_t next = 0;
    std::size_t on_wire = 0;
    std::deque<std::function<void()>> waiting;  // retries waiting for a slot, before any new file
    std::optional<Error> first_failure;
    std::unordered_map<std::size_t, std::unique_ptr<FileDownload>> alive;
    EarlyFlush early_flush(ctx.staging_dir);
    std::function<void()> fill;
    const auto release = [&](bool refill) {
        --on_wire;
        if (!waiting.empty()) {
            auto go = std::move(waiting.front());
            waiting.pop_front();
            ++on_wire;
            return go();
        }
        if (refill) fill();
    };
    const auto acquire = [&](std::function<void()> go) {
        if (on_wire < limit) {
            ++on_wire;
            return go();
        }
        waiting.push_back(std::move(go));
    };
    // Starts files in list order while a slot is free; none once one has failed for good.
    fill = [&] {
        while (!first_failure && next < entries.size() && on_wire < limit && alive.size() < alive_limit) {
            const std::size_t i = next++;
            auto job = std::make_unique<FileDownload>(
                run, *entries[i], reporter,
                [&, i](Status st) {
                    // Ends the job from the loop once the job's own call has returned.
                    loop->post([&, i, st = std::move(st)]() mutable {
                        alive.erase(i);
                        if (st) {
                            if (on_downloaded) on_downloaded(i);
                            early_flush.staged(entries[i]->size);
                        } else if (!first_failure) {
                            first_failure = std::move(st).error();
                        }
                        fill();
                    });
                },
                release, acquire);
            FileDownload& started = *job;
            alive.emplace(i, std::move(job));
            ++on_wire;
            started.begin();
        }
    };
    loop->post(fill);
    loop->run();
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

std::size_t keep_staged_downloads(const DownloadContext& ctx, std::span<const ManifestEntry* const> entries) {
    const auto root = platform::file_info(ctx.staging_dir, platform::Follow::No);
    if (!root || !root->is_directory() || root->link || entries.empty()) return 0;
    auto parts = ctx.dirs->parts(ctx.parts_dir);
    if (!parts) return 0;
    std::unordered_map<std::string, const ManifestEntry*> wanted;
    wanted.reserve(entries.size());
    for (const ManifestEntry* e : entries) wanted.emplace(generic_path_to_utf8(e->path.native()), e);
    std::size_t kept = 0;
    std::vector<std::filesystem::path> pending{std::filesystem::path()};
    while (!pending.empty()) {
        const std::filesystem::path rel = std::move(pending.back());
        pending.pop_back();
        const std::filesystem::path dir_path = rel.empty() ? ctx.staging_dir : ctx.staging_dir / rel;
        auto listed = platform::list_directory(dir_path);
        if (!listed) continue;
        std::optional<platform::Directory> dir;
        for (const auto& e : *listed) {
            if (e.info.link) continue;
            const std::filesystem::path child = rel / path_from_utf8(e.name);
            if (e.info.is_directory()) {
                pending.push_back(child);
                continue;
            }
            const auto it = wanted.find(generic_path_to_utf8(child));
            if (!e.info.is_regular() || it == wanted.end() || e.info.size != it->second->size) continue;
            if (!dir) {
                auto opened = platform::Directory::open(dir_path);
                if (!opened) break;
                dir.emplace(std::move(*opened));
            }
            if (dir->rename(path_from_utf8(e.name), **parts, partial_file_path(ctx, *it->second).filename())) ++kept;
        }
    }
    return kept;
}

Status download_file(const DownloadContext& ctx, const ManifestEntry& entry, ProgressReporter& reporter) {
    const ManifestEntry* one[] = {&entry};
    return download_files(ctx, one, 1, reporter, nullptr);
}

Result<DownloadDirs::Dir> DownloadDirs::parts(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (!parts_) {
        KS_TRY(platform::create_directory_tree(path));
        KS_TRY_ASSIGN(auto dir, platform::Directory::open(path));
        parts_ = std::make_shared<const platform::Directory>(std::move(dir));
    }
    return parts_;
}

Result<DownloadDirs::Dir> DownloadDirs::staging(const std::filesystem::path& root, const std::filesystem::path& rel) {
    const std::string key = generic_path_to_utf8(rel);
    Dir base;
    {
        std::lock_guard lock(mutex_);
        if (auto it = staging_.find(key); it != staging_.end()) return it->second;
        if (!staging_root_) {
            KS_TRY(platform::create_directory_tree(root));
            KS_TRY_ASSIGN(auto dir, platform::Directory::open(root));
            staging_root_ = std::make_shared<const platform::Directory>(std::move(dir));
        }
        base = staging_root_;
    }
    // Creating directories is slow on some file systems: the other downloads do not wait for it.
    // Two threads creating the same one both succeed.
    KS_TRY_ASSIGN(auto dir, base->open_below(rel, platform::Create::Yes));
    std::lock_guard lock(mutex_);
    if (auto it = staging_.find(key); it != staging_.end()) return it->second;
    if (staging_.size() >= kKeptOpen) staging_.clear();
    return staging_.emplace(key, std::make_shared<const platform::Directory>(std::move(dir))).first->second;
}

}  // namespace kestrum::transfer
