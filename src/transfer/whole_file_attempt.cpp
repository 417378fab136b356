#include "transfer/whole_file_attempt.hpp"

#include <utility>

#include "common/checked.hpp"
#include "common/text.hpp"
#include "transfer/download.hpp"
#include "transfer/range.hpp"

namespace kestrum::transfer {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
}

}  // namespace

void roll_back(std::atomic<std::uint64_t>& attempt_bytes, core::ProgressReporter& reporter) {
    reporter.sub_bytes(attempt_bytes.exchange(0));
}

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
    // A file with a second name (a hard link planted from outside) would have the download
    // appended to someone else's file, and become the client's file itself: it goes.
    KS_TRY_ASSIGN(const std::uint64_t names, file.link_count());
    if (names != 1) {
        KS_TRY(file.close());
        KS_TRY(parts_.remove_file(part_.name()));
        partial_exists_ = false;
        return {};
    }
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
    answered_ = true;
    const std::string& name = entry_.name;
    if (head.status == 206 && sent_range_) {
        if (!content_range_matches(head, offset_, entry_.size - 1, entry_.size)) {
            discard_partial_ = true;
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
    }
    // A larger one's partial file is opened once its first piece is in (see has_room).
    start_ = Clock::now();
    last_report_ = start_ - std::chrono::seconds(1);  // the first piece is reported at once
    return {};
}

Status WholeFileAttempt::on_piece(std::span<const std::uint8_t> piece) {
    const auto sum = checked_add(offset_, piece.size());
    if (!sum) return fail("downloaded byte count overflow");
    const std::uint64_t next = *sum;
    if (next > entry_.size) {
        discard_partial_ = true;
        return fail("server sent more data than declared for " + entry_.name);
    }
    if (buffered_) {
        const auto bytes = std::as_bytes(piece);
        body_.insert(body_.end(), bytes.begin(), bytes.end());
    } else if (writer_) {
        KS_TRY(writer_->add(std::as_bytes(piece)));
    } else {
        return std::unexpected(*open_failure_);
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
    sent_range_ = resuming();
    if (sent_range_) headers.push_back(range_header(offset_));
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
    handler.has_room = [this] { return has_room(); };
    return handler;
}

bool WholeFileAttempt::has_room() {
    if (buffered_ || failure_) return true;
    if (opening_) return false;
    if (writer_ || open_failure_) return writer_ ? writer_->has_room() : true;  // on_piece says why
    // Opening a file and starting threads wait on the system: a worker does it while the
    // transfer is paused. The writer resumes it whenever it has made room again, through the loop;
    // by then the attempt may be gone, and the loop resumes nothing.
    opening_ = true;
    loop_.run_on_worker(
        [this, loop = &loop_, id = id_] {
            auto opened = open_partial();
            if (!opened) {
                open_failure_ = std::move(opened).error();
                return;
            }
            writer_ = std::make_unique<HashingWriter>(
                file_, hasher_, [loop, id] { loop->post([loop, id] { loop->resume(id); }); }, ctx_.write_block);
        },
        [this] {
            opening_ = false;
            if (after_open_) return std::exchange(after_open_, {})();
            loop_.resume(id_);
        });
    return false;
}

void WholeFileAttempt::when_opened(std::function<void()> then) {
    if (!opening_) return then();
    after_open_ = std::move(then);
}

Status WholeFileAttempt::open_partial() {
    const auto mode = start_offset_ != 0 ? platform::File::Mode::Append : platform::File::Mode::Truncate;
    KS_TRY_ASSIGN(file_, platform::File::open(parts_, part_.name(), mode));
    // Given a second name since it was resumed: never appended to; the next attempt starts over.
    if (mode == platform::File::Mode::Append) {
        KS_TRY_ASSIGN(const std::uint64_t names, file_.link_count());
        if (names != 1) {
            (void)file_.close();
            KS_TRY(remove_partial(parts_, part_.name()));
            return fail("the partial download of " + entry_.name + " has gained another name");
        }
    }
    return {};
}

Status WholeFileAttempt::write_buffered(bool complete) {
    if (!buffered_ || (body_.empty() && !complete)) return {};
    KS_TRY(open_partial());
    hash_body();
    return file_.write_all(body_);
}

Status WholeFileAttempt::conclude(const TransferOutcome& outcome) {
    if (discard_partial_) {
        (void)drain();
        (void)file_.close();
        KS_TRY(remove_partial(parts_, part_.name()));
        return std::unexpected(std::move(*failure_));
    }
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
    if (writer_) {
        if (entry_.size >= tuning_.early_writeback_min) file_.start_writeback();
        KS_TRY(file_.close());
    }
    return finish();
}

}  // namespace kestrum::transfer
