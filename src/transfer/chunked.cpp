// The chunked delta update: rebuild a large file from the chunks of its old local copy, fetching
// only the missing byte ranges.
#include <chrono>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/fs.hpp"
#include "transfer/chunk_list.hpp"
#include "transfer/download.hpp"

namespace kestrum::transfer {

namespace {

using Clock = std::chrono::steady_clock;

// One Range request carries at most this much; a single larger chunk still travels alone.
constexpr std::uint64_t kMaxRunBytes = 32 * 1024 * 1024;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Rebuild {
public:
    Rebuild(const DownloadContext& ctx, const core::ManifestEntry& entry, std::atomic<std::uint64_t>& attempt_bytes,
            core::ProgressReporter& reporter)
        : ctx_(ctx), entry_(entry), attempt_bytes_(attempt_bytes), reporter_(reporter) {}

    Status run(const std::filesystem::path& partial);

private:
    bool reusable(const ChunkEntry& c) const {
        const auto it = index_.find(ascii_lowercase(c.sha256));
        return it != index_.end() && it->second.length == c.length;
    }
    Status reuse(const ChunkEntry& c);
    Status download_run(std::size_t first, std::size_t end);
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

    ChunkList list_;
    ChunkIndex index_;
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

Status Rebuild::download_run(std::size_t first, std::size_t end) {
    std::uint64_t length = 0;
    for (std::size_t i = first; i < end; ++i) length += list_.chunks[i].length;
    const std::uint64_t start = written_;
    const std::uint64_t last = start + length - 1;

    KS_TRY_ASSIGN(const Url url, file_url(ctx_.files_url, entry_.path));
    const std::string range = "Range: bytes=" + std::to_string(start) + "-" + std::to_string(last);
    std::string body;
    std::optional<Error> failure;
    bool too_long = false;
    ResponseHandler handler;
    handler.on_head = [&](const ResponseHead& head) {
        if (head.status != 206) {
            failure = Error("server does not support Range requests (" + status_text(head.status) + ")");
            return false;
        }
        if (!content_range_matches(head, start, last, entry_.size)) {
            failure = Error("unexpected Content-Range " + sanitized_header(head.header("content-range")));
            return false;
        }
        body.reserve(length);
        return true;
    };
    handler.on_data = [&](std::span<const std::uint8_t> piece) {
        // Never hold more than the run: a longer body is refused as it arrives.
        if (piece.size() > length - body.size()) {
            too_long = true;
            return false;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    const TransferOutcome outcome = ctx_.client->get(url.str(), {kIdentityEncoding, range}, handler);
    switch (outcome.kind) {
        case TransferOutcome::Kind::SendFailed:
        case TransferOutcome::Kind::BodyFailed:
            return std::unexpected(*outcome.error);
        case TransferOutcome::Kind::Stopped:
            if (failure) return std::unexpected(std::move(*failure));
            break;
        case TransferOutcome::Kind::Complete:
            break;
    }
    if (too_long || body.size() != length) return fail("short Range response");

    // Every chunk of the run is checked before any of it is written.
    std::uint64_t at = 0;
    for (std::size_t i = first; i < end; ++i) {
        const auto& c = list_.chunks[i];
        if (!digests_equal(sha256_hex(std::string_view(body).substr(at, c.length)), c.sha256)) {
            return fail("downloaded chunk does not match its hash");
        }
        at += c.length;
    }
    KS_TRY(emit(bytes_of(body)));
    downloaded_ += length;
    const double seconds = std::max(std::chrono::duration<double>(Clock::now() - start_).count(), 0.001);
    reporter_.report_download(entry_.name, entry_.size, written_, static_cast<double>(downloaded_) / seconds);
    return {};
}

Status Rebuild::run(const std::filesystem::path& partial) {
    const auto local_path = entry_.path.under(ctx_.client_dir);
    const auto local_info = platform::file_info(local_path, platform::Follow::No);
    if (!local_info || !local_info->is_regular() || local_info->size == 0) return fail("no local copy to reuse");

    KS_TRY_ASSIGN(const Url list_url, chunk_list_url(ctx_.chunks_url, ascii_lowercase(entry_.hash)));
    KS_TRY_ASSIGN(const Document doc, fetch_document(*ctx_.client, list_url, kMaxChunkListBytes));
    if (!doc) return fail("no chunk list published");
    KS_TRY_ASSIGN(list_, parse_chunk_list(*doc, entry_.size));
    KS_TRY(check_chunk_list(list_, entry_));

    const ChunkerParams params{list_.min, list_.avg, list_.max};
    if (auto st = check_chunker_params(params); !st) return fail("chunk index task failed", std::move(st).error());
    KS_TRY_ASSIGN(index_, build_chunk_index(local_path, params));

    KS_TRY(platform::create_directory_tree(partial.parent_path()));
    KS_TRY_ASSIGN(const auto parts, platform::Directory::open(partial.parent_path()));
    KS_TRY_ASSIGN(out_, platform::File::open(parts, partial.filename(), platform::File::Mode::Truncate));
    // The old copy is read through directories opened without following links, like every other
    // file the update touches in the client directory.
    KS_TRY_ASSIGN(const auto client, platform::Directory::open(ctx_.client_dir));
    KS_TRY_ASSIGN(const auto local_dir, client.open_below(entry_.path.native().parent_path(), platform::Create::No));
    KS_TRY_ASSIGN(local_, platform::File::open(local_dir, entry_.path.native().filename(), platform::File::Mode::Read));
    start_ = Clock::now();

    for (std::size_t i = 0; i < list_.chunks.size();) {
        if (reusable(list_.chunks[i])) {
            KS_TRY(reuse(list_.chunks[i]));
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        std::uint64_t run = list_.chunks[i].length;
        while (end < list_.chunks.size() && !reusable(list_.chunks[end]) &&
               run + list_.chunks[end].length <= kMaxRunBytes) {
            run += list_.chunks[end].length;
            ++end;
        }
        KS_TRY(download_run(i, end));
        i = end;
    }
    KS_TRY(out_.close());

    if (written_ != entry_.size || !digests_equal(hasher_.finish_hex(), entry_.hash)) {
        return fail("chunked rebuild did not produce the expected file");
    }
    ctx_.log.write(config::LogLevel::Info, "chunked update " + entry_.name + ": reused " + std::to_string(reused_) +
                                               " bytes, downloaded " + std::to_string(downloaded_) + " bytes");
    return {};
}

}  // namespace

Status chunked_update(const DownloadContext& ctx, const core::ManifestEntry& entry,
                      const std::filesystem::path& partial, std::atomic<std::uint64_t>& attempt_bytes,
                      core::ProgressReporter& reporter) {
    Rebuild rebuild(ctx, entry, attempt_bytes, reporter);
    return rebuild.run(partial);
}

}  // namespace kestrum::transfer
