// The chunked delta update: rebuild a large file from the chunks of its old local copy, fetching
// only the missing byte ranges.
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <unordered_set>
#include <vector>

#include "common/guarded.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "transfer/chunk_list.hpp"
#include "transfer/chunked.hpp"
#include "transfer/ordered_fetch.hpp"

namespace kestrum::transfer {

namespace {

using Clock = std::chrono::steady_clock;

// One Range request carries at most this much; a single larger chunk still travels alone.
constexpr std::uint64_t kMaxRunBytes = 32 * 1024 * 1024;
// Below this share of the file (1/32, about 3 %) reuse does not pay for the Range requests, the
// in-order writing and the reading of the old copy: the file is fetched whole.
constexpr std::uint64_t kWorthReusing = 32;
// Before the whole old copy is read, this many windows of it (each at least kSampleWindowMin bytes and
// four of the largest chunks, so that cuts made from inside the file have met the file's own
// cuts again well before the window ends) are looked at, where they are at most a quarter of
// it: a shared stretch longer than about a window and 1/32 of the file is never missed.
constexpr std::size_t kSampleWindows = 32;
constexpr std::size_t kSampleWindowMin = 1024 * 1024;

// The window of a sample of an old copy of `file_size` bytes, or 0 when the copy is read whole.
std::size_t sample_window(std::uint64_t file_size, const ChunkerParams& params) {
    const std::size_t window = std::max<std::size_t>(kSampleWindowMin, std::size_t{4} * params.max);
    return file_size / 4 >= std::uint64_t{kSampleWindows} * window ? window : 0;
}

// Range requests in flight ahead of the writer, so that a far server costs a round trip per few
// runs rather than one per run, and the most their bodies may hold between them.
constexpr OrderedFetch::Limits kRunsAhead{.in_flight = 4, .held_bytes = 64 * 1024 * 1024};

// A stretch of missing chunks [first, end) fetched with one Range request.
struct Run {
    std::size_t first = 0, end = 0;
    std::uint64_t offset = 0, length = 0;
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The context's blocking client, for an update run on its own.
class BlockingSender final : public RangeSender {
public:
    explicit BlockingSender(HttpClient& client) : client_(client) {}
    TransferOutcome get(const std::string& url, const std::vector<std::string>& headers,
                        const ResponseHandler& handler, const std::function<void()>& sent) override {
        if (sent) sent();
        return client_.get(url, headers, handler);
    }

private:
    HttpClient& client_;
};

class Rebuild {
public:
    Rebuild(const DownloadContext& ctx, const core::ManifestEntry& entry, std::atomic<std::uint64_t>& attempt_bytes,
            core::ProgressReporter& reporter, RangeSender& sender)
        : ctx_(ctx), entry_(entry), attempt_bytes_(attempt_bytes), reporter_(reporter), sender_(sender) {}

    Result<ChunkedOutcome> run(const std::filesystem::path& partial, std::optional<Result<Document>> list,
                               std::optional<OldCopySample> sample);

private:
    bool reusable(const ChunkEntry& c) const {
        const auto it = index_.find(ascii_lowercase(c.sha256));
        return it != index_.end() && it->second.length == c.length;
    }
    Status reuse(const ChunkEntry& c);
    // Safe on any thread: read only what run() set up before the fetches began. A refusal that
    // asking again cannot change sets `final`. The first request for run `r` goes out after the
    // first for every run before it, whichever fetching thread gets there first: a server that
    // stops answering ranges half-way then stops in file order, and the prefix rebuilt in order
    // reaches as far as the ranges were answered.
    Status fetch_run(std::size_t r, bool first, std::string& body, const std::function<bool()>& keep_going,
                     bool& final) const;
    Status check_run(const Run& run, const std::string& body) const;
    Status fetch_checked(std::size_t r, std::string& body, const std::function<bool()>& keep_going) const;
    Status write_run(const Run& run, const std::string& body);
    Status emit(std::span<const std::uint8_t> bytes) {
        KS_TRY(out_.write_all(std::as_bytes(bytes)));
        hasher_.update(bytes);
        written_ += bytes.size();
        attempt_bytes_ += bytes.size();
        reporter_.add_bytes(bytes.size());
        return {};
    }

    const DownloadContext& ctx_;
    const core::ManifestEntry& entry_;
    std::atomic<std::uint64_t>& attempt_bytes_;
    core::ProgressReporter& reporter_;
    RangeSender& sender_;
    mutable Mutex turn_mutex_;
    mutable std::condition_variable turn_;
    mutable std::size_t runs_sent_ KS_GUARDED_BY(turn_mutex_) = 0;  // runs whose first request is out

    std::vector<Run> runs_;
    ChunkList list_;
    ChunkIndex index_;
    std::string url_;
    platform::File out_;
    platform::File local_;
    Sha256 hasher_;
    std::uint64_t written_ = 0, reused_ = 0, downloaded_ = 0;
    Clock::time_point start_;
};

Status Rebuild::reuse(const ChunkEntry& c) {
    const IndexedChunk& at = index_.at(ascii_lowercase(c.sha256));
    std::string bytes(at.length, '\0');
    KS_TRY(local_.read_exact_at(at.offset, std::as_writable_bytes(std::span(bytes))));
    if (!digests_equal(sha256_hex(bytes), c.sha256)) return fail("local chunk changed while reading");
    KS_TRY(emit(bytes_of(bytes)));
    reused_ += c.length;
    return {};
}

Status Rebuild::fetch_run(std::size_t r, bool first, std::string& body, const std::function<bool()>& keep_going,
                          bool& final) const {
    const Run& run = runs_[r];
    const std::uint64_t last = run.offset + run.length - 1;
    const std::string range = range_header(run.offset, last);
    std::optional<Error> failure;
    bool too_long = false;
    ResponseHandler handler;
    handler.on_head = [&](const ResponseHead& head) {
        if (head.status != 206) {
            failure = Error("server does not support Range requests (" + status_text(head.status) + ")");
            final = head.status.is_success();
            return false;
        }
        if (!content_range_matches(head, run.offset, last, entry_.size)) {
            failure = Error("unexpected Content-Range " + excerpt(sanitized_header(head.header("content-range"))));
            return false;
        }
        body.reserve(run.length);
        return true;
    };
    handler.on_data = [&](std::span<const std::uint8_t> piece) {
        // Never hold more than the run: a longer body is refused as it arrives.
        if (piece.size() > run.length - body.size()) {
            too_long = true;
            return false;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return keep_going();
    };
    handler.keep_going = keep_going;
    std::function<void()> sent;
    if (first) {
        MutexLock lock(turn_mutex_);
        while (runs_sent_ != r) lock.wait(turn_);
        sent = [this] {
            {
                MutexLock lock(turn_mutex_);
                ++runs_sent_;
            }
            turn_.notify_all();
        };
    }
    const TransferOutcome outcome = sender_.get(url_, {kIdentityEncoding, range}, handler, sent);
    switch (outcome.kind) {
        case TransferOutcome::Kind::SendFailed:
        case TransferOutcome::Kind::BodyFailed:
            return std::unexpected(*outcome.error);
        case TransferOutcome::Kind::Stopped:
            if (failure) return std::unexpected(std::move(*failure));
            if (!too_long) return fail("Range request given up");
            break;
        case TransferOutcome::Kind::Complete:
            break;
    }
    if (too_long || body.size() != run.length) return fail("short Range response");  // longer ones too
    return {};
}

// Every chunk of the run is checked before any of it is written, on the fetching thread.
Status Rebuild::check_run(const Run& run, const std::string& body) const {
    std::uint64_t at = 0;
    for (std::size_t i = run.first; i < run.end; ++i) {
        const auto& c = list_.chunks[i];
        if (!digests_equal(sha256_hex(std::string_view(body).substr(at, c.length)), c.sha256)) {
            return fail("downloaded chunk does not match its hash");
        }
        at += c.length;
    }
    return {};
}

// A failed run is asked for again with the pauses of a download, unless the server refuses
// ranges outright or the run is no longer wanted.
Status Rebuild::fetch_checked(std::size_t r, std::string& body, const std::function<bool()>& keep_going) const {
    for (std::uint64_t attempt = 1;; ++attempt) {
        body.clear();
        bool final = false;
        auto st = fetch_run(r, attempt == 1, body, keep_going, final);
        if (st) st = check_run(runs_[r], body);
        if (st || final || attempt >= ctx_.download_retries || !keep_going()) return st;
        ctx_.sleep(retry_pause(attempt));
        if (!keep_going()) return st;
    }
}

Status Rebuild::write_run(const Run& run, const std::string& body) {
    KS_TRY(emit(bytes_of(body)));
    downloaded_ += run.length;
    const double seconds = std::max(std::chrono::duration<double>(Clock::now() - start_).count(), 0.001);
    reporter_.report_download(entry_.name, entry_.size, written_, static_cast<double>(downloaded_) / seconds);
    return {};
}

Result<ChunkedOutcome> Rebuild::run(const std::filesystem::path& partial, std::optional<Result<Document>> list,
                                    std::optional<OldCopySample> sample) {
    const auto local_path = entry_.path.under(ctx_.client_dir);
    const auto local_info = platform::file_info(local_path, platform::Follow::No);
    if (!local_info || !local_info->is_regular() || local_info->size == 0) return fail("no local copy to reuse");

    if (!list) {
        KS_TRY_ASSIGN(const auto fetch, chunk_list_fetch(ctx_, entry_));
        list = fetch->conclude(sender_.get(fetch->target(), DocumentFetch::headers(), fetch->handler(), {}));
    }
    KS_TRY_ASSIGN(const Document doc, std::move(*list));
    if (!doc) return fail("no chunk list published");
    KS_TRY_ASSIGN(list_, parse_chunk_list(*doc, entry_.size));
    KS_TRY(check_chunk_list(list_, entry_));

    const ChunkerParams params{list_.min, list_.avg, list_.max};
    if (auto st = check_chunker_params(params); !st) return fail("chunk index task failed", std::move(st).error());
    std::unordered_set<std::uint64_t> wanted_lengths;
    for (const auto& c : list_.chunks) wanted_lengths.insert(c.length);
    // For a wholly new file, reading and cutting all of the old copy is spent for nothing: a few
    // windows of it tell first whether it shares anything at all.
    if (const std::size_t window = sample_window(local_info->size, params)) {
        std::vector<IndexedChunk> sampled;
        if (sample && sample->params == params && sample->file_size == local_info->size && sample->chunks) {
            sampled = std::move(*sample->chunks);
        } else {
            KS_TRY_ASSIGN(sampled, sample_chunks(local_path, local_info->size, params, kSampleWindows, window));
        }
        // Only the digests of lengths that the sample holds can match.
        std::unordered_set<std::uint64_t> sampled_lengths;
        for (const auto& c : sampled) sampled_lengths.insert(c.length);
        std::unordered_set<std::string> wanted_digests;
        for (const auto& c : list_.chunks) {
            if (sampled_lengths.contains(c.length)) wanted_digests.insert(ascii_lowercase(c.sha256));
        }
        KS_TRY_ASSIGN(const bool shares, holds_wanted_chunk(local_path, sampled, wanted_lengths, wanted_digests));
        if (!shares) {
            ctx_.log.write(config::LogLevel::Info, "chunked update " + entry_.name +
                                                       ": no sample of the local copy holds a wanted chunk, "
                                                       "downloading the whole file");
            return ChunkedOutcome::Declined;
        }
    }
    KS_TRY_ASSIGN(index_, build_chunk_index(local_path, params, &wanted_lengths));

    // The missing stretches, adjacent missing chunks together up to kMaxRunBytes.
    std::vector<Run> runs;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < list_.chunks.size();) {
        if (reusable(list_.chunks[i])) {
            offset += list_.chunks[i++].length;
            continue;
        }
        Run run{i, i + 1, offset, list_.chunks[i].length};
        while (run.end < list_.chunks.size() && !reusable(list_.chunks[run.end]) &&
               run.length + list_.chunks[run.end].length <= kMaxRunBytes) {
            run.length += list_.chunks[run.end++].length;
        }
        offset += run.length;
        i = run.end;
        runs.push_back(run);
    }
    std::uint64_t to_fetch = 0;
    for (const Run& run : runs) to_fetch += run.length;
    const std::uint64_t reusable_bytes = entry_.size - to_fetch;
    if (reusable_bytes < entry_.size / kWorthReusing) {
        ctx_.log.write(config::LogLevel::Info, "chunked update " + entry_.name + ": only " +
                                                   std::to_string(reusable_bytes) + " of " +
                                                   std::to_string(entry_.size) +
                                                   " bytes can be reused, downloading the whole file");
        return ChunkedOutcome::Declined;
    }

    KS_TRY(platform::create_directory_tree(partial.parent_path()));
    KS_TRY_ASSIGN(const auto parts, platform::Directory::open(partial.parent_path()));
    KS_TRY_ASSIGN(out_, platform::File::open(parts, partial.filename(), platform::File::Mode::Truncate));
    // The old copy is read through directories opened without following links, like every other
    // file the update touches in the client directory.
    KS_TRY_ASSIGN(const auto client, platform::Directory::open(ctx_.client_dir));
    KS_TRY_ASSIGN(const auto local_dir, client.open_below(entry_.path.native().parent_path(), platform::Create::No));
    KS_TRY_ASSIGN(local_, platform::File::open(local_dir, entry_.path.native().filename(), platform::File::Mode::Read));
    if (!runs.empty()) {
        KS_TRY_ASSIGN(const Url url, file_url(ctx_.files_url, entry_.path));
        url_ = url.str();
    }
    start_ = Clock::now();

    // The fetches run ahead while the file is written in order, reused chunks from the old copy.
    std::vector<std::uint64_t> lengths;
    for (const Run& run : runs) lengths.push_back(run.length);
    runs_ = runs;
    const auto fetch = [this](std::size_t r, std::string& body, const std::function<bool()>& keep_going) {
        return fetch_checked(r, body, keep_going);
    };
    OrderedFetch fetcher(std::move(lengths), kRunsAhead, fetch);
    std::size_t next_run = 0;
    for (std::size_t i = 0; i < list_.chunks.size();) {
        if (next_run == runs.size() || i < runs[next_run].first) {
            KS_TRY(reuse(list_.chunks[i]));
            ++i;
            continue;
        }
        const Run& run = runs[next_run];
        KS_TRY_ASSIGN(std::string body, fetcher.take(next_run));
        KS_TRY(write_run(run, body));
        fetcher.release(next_run++, std::move(body));
        i = run.end;
    }
    KS_TRY(out_.close());

    if (written_ != entry_.size || !digests_equal(hasher_.finish_hex(), entry_.hash)) {
        // Nothing of it can be trusted as the start of the wanted file.
        (void)parts.remove_file(partial.filename());
        return fail("chunked rebuild did not produce the expected file");
    }
    ctx_.log.write(config::LogLevel::Info, "chunked update " + entry_.name + ": reused " + std::to_string(reused_) +
                                               " bytes, downloaded " + std::to_string(downloaded_) + " bytes");
    return ChunkedOutcome::Rebuilt;
}

}  // namespace

Result<ChunkedOutcome> chunked_update(const DownloadContext& ctx, const core::ManifestEntry& entry,
                                      const std::filesystem::path& partial, std::atomic<std::uint64_t>& attempt_bytes,
                                      core::ProgressReporter& reporter, std::optional<Result<Document>> list,
                                      std::optional<OldCopySample> sample, RangeSender* sender) {
    BlockingSender blocking(*ctx.client);
    Rebuild rebuild(ctx, entry, attempt_bytes, reporter, sender ? *sender : blocking);
    return rebuild.run(partial, std::move(list), std::move(sample));
}

std::optional<OldCopySample> sample_old_copy(const DownloadContext& ctx, const core::ManifestEntry& entry,
                                             const ChunkerParams& params, std::uint64_t file_size) {
    const std::size_t window = sample_window(file_size, params);
    if (window == 0) return std::nullopt;
    return OldCopySample{params, file_size,
                         sample_chunks(entry.path.under(ctx.client_dir), file_size, params, kSampleWindows, window)};
}

Result<std::unique_ptr<DocumentFetch>> chunk_list_fetch(const DownloadContext& ctx, const core::ManifestEntry& entry) {
    KS_TRY_ASSIGN(const Url url, chunk_list_url(ctx.chunks_url, ascii_lowercase(entry.hash)));
    return std::make_unique<DocumentFetch>(url, kMaxChunkListBytes);
}

}  // namespace kestrum::transfer
