#include "transfer/file_download.hpp"

#include <cassert>
#include <condition_variable>
#include <optional>

#include "common/guarded.hpp"
#include "common/path_text.hpp"
#include "platform/file_util.hpp"
#include "platform/fs.hpp"
#include "transfer/body_writer.hpp"
#include "transfer/chunk_list.hpp"
#include "transfer/download_scheduler.hpp"

namespace kestrum::transfer {

FileDownload::FileDownload(DownloadRun& run, DownloadScheduler& scheduler, std::size_t index,
                           const core::ManifestEntry& entry, core::ProgressReporter& reporter)
    : run_(run), scheduler_(scheduler), index_(index), ctx_(run.ctx), entry_(entry), reporter_(reporter),
      loop_(run.loop), part_(run.ctx, entry), try_chunked_(entry.size >= run.ctx.chunked_min_bytes) {}

void FileDownload::begin() {
    if (ctx_.download_retries == 0) return end(fail("download failed without an error"));
    auto parts = ctx_.dirs->parts(ctx_.parts_dir);
    if (!parts) return end(std::unexpected(std::move(parts).error()));
    parts_ = std::move(*parts);
    next_attempt();
}


// On the loop. Each step's result is kept in step_ by the worker.
void FileDownload::next_attempt() {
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
    }
    if (!nothing_left) return prepare_off_loop();
    attempt_ = std::make_unique<WholeFileAttempt>(ctx_, run_.tuning, loop_, run_.urls, entry_, *parts_, part_, attempt_bytes_, reporter_);
    step_ = false;
    send();
}

void FileDownload::prepare_off_loop() {
    loop_.run_waiting([this] { step_ = prepare(); }, [this] { prepared(); });
}

// The slot lent to a chunked update's runs is taken back before the whole-file attempt goes out.
void FileDownload::prepared() {
    if (holds_slot_ || !step_ || *step_) return send();
    scheduler_.acquire([this] {
        holds_slot_ = true;
        send();
    });
}

TransferOutcome FileDownload::Runs::get(const std::string& url, const std::vector<std::string>& headers,
                                        const ResponseHandler& handler, const std::function<void()>& sent) {
    struct Waiting {
        Mutex mutex;
        std::condition_variable ended;
        std::optional<TransferOutcome> outcome KS_GUARDED_BY(mutex);
    };
    auto waiting = std::make_shared<Waiting>();
    // `handler` lives on this thread's stack until the end comes.
    file_.loop_.post([this, url, headers, &handler, waiting] {
        file_.send_run(url, headers, handler, [waiting](TransferOutcome outcome) {
            {
                MutexLock lock(waiting->mutex);
                waiting->outcome = std::move(outcome);
            }
            waiting->ended.notify_all();
        });
    });
    // The loop starts what is posted in the order it was posted.
    if (sent) sent();
    MutexLock lock(waiting->mutex);
    while (!waiting->outcome) lock.wait(waiting->ended);
    return std::move(*waiting->outcome);
}

// On the loop. A run that is no longer wanted by the time it holds a slot is not sent.
void FileDownload::send_run(const std::string& url, const std::vector<std::string>& headers,
                            const ResponseHandler& handler, std::function<void(TransferOutcome)> done) {
    assert(loop_.on_loop());
    if (holds_slot_) {
        holds_slot_ = false;
        scheduler_.release(false);
    }
    scheduler_.acquire([this, url, headers, &handler, done = std::move(done)]() mutable {
        if (handler.keep_going && !handler.keep_going()) {
            scheduler_.release(true);
            return done(TransferOutcome{TransferOutcome::Kind::Stopped, std::nullopt});
        }
        loop_.start(url, headers, handler, [this, done = std::move(done)](TransferOutcome outcome) {
            scheduler_.release(true);
            done(std::move(outcome));
        });
    });
}

// A large file with an old copy and nothing left from before: its chunk list comes over the
// loop's connections, which the whole file then reuses when the old copy is not worth it.
// Meanwhile a waiting thread cuts the sample of the old copy with the sizes most lists use, so
// that a wholly new file is known for one as soon as its list is in.
void FileDownload::fetch_chunk_list() {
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

void FileDownload::list_and_sample_in() {
    if (--awaited_ == 0) prepare_off_loop();
}

// On a waiting thread: the chunked update when it is due, then the whole-file attempt's
// preparation. The result says whether the file is already complete.
Result<bool> FileDownload::prepare() {
    if (try_chunked_) {
        const auto info = parts_->info(part_.name());
        if (!info || !info->exists) {
            try_chunked_ = false;  // at most once per download
            auto outcome = chunked_update(ctx_, entry_, part_.path(), attempt_bytes_, reporter_, std::move(list_),
                                          std::move(sample_), &runs_);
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
    attempt_ = std::make_unique<WholeFileAttempt>(ctx_, run_.tuning, loop_, run_.urls, entry_, *parts_, part_, attempt_bytes_, reporter_);
    KS_TRY_ASSIGN(const bool complete, attempt_->prepare());
    if (from_first_byte_ && attempt_->resuming()) {
        ctx_.log.write(config::LogLevel::Info, "resuming " + entry_.name + " failed: downloading it from the first byte");
        attempt_->from_first_byte();
    }
    if (!complete) return false;
    return stage_complete();
}

Result<bool> FileDownload::stage_complete() {
    KS_TRY(stage());
    return true;
}

void FileDownload::send() {
    if (!step_) return attempt_ended();
    if (*step_) return end({});
    auto request = attempt_->request();
    if (!request) {
        step_ = std::unexpected(std::move(request).error());
        return attempt_ended();
    }
    const TransferId id = loop_.start(request->first, request->second, attempt_->handler(),
                                      [this](TransferOutcome outcome) {
                                          attempt_->when_opened([this, outcome = std::move(outcome)]() mutable {
                                              transfer_ended(std::move(outcome));
                                          });
                                      });
    attempt_->sent(id);
}

void FileDownload::transfer_ended(TransferOutcome outcome) {
    // The whole body is in: the next file's transfer need not wait for this one's disk work.
    // A failed transfer keeps its slot through the pause before the next attempt, so that
    // a failing server is not asked for more files meanwhile.
    if (outcome.kind == TransferOutcome::Kind::Complete) give_back_slot();
    if (entry_.size <= run_.tuning.disk_work_on_loop_max) {
        conclude(outcome);
        return attempt_ended();
    }
    loop_.run_on_worker([this, outcome = std::move(outcome)] { conclude(outcome); }, [this] { attempt_ended(); });
}

void FileDownload::conclude(const TransferOutcome& outcome) {
    auto st = attempt_->conclude(outcome);
    step_ = st ? stage_complete() : std::unexpected(std::move(st).error());
}

void FileDownload::attempt_ended() {
    // A server that fails the resumption of a download may still send the whole file: the next
    // attempt asks for it from the first byte (and the one after resumes again). A resumption
    // the server never answered resumes again: a download cut by an outage keeps its bytes.
    from_first_byte_ = attempt_ && attempt_->resumed() && attempt_->answered();
    attempt_.reset();
    if (step_) return end({});
    if (staging_failed_) return end(std::unexpected(std::move(step_).error()));
    roll_back(attempt_bytes_, reporter_);
    const std::uint64_t n = ++attempts_;
    if (n >= ctx_.download_retries) return end(std::unexpected(std::move(step_).error()));
    loop_.run_waiting([this, n] { ctx_.sleep(retry_pause(n)); }, [this] {
        if (holds_slot_) return next_attempt();
        // The body had come whole but did not pass: the next attempt waits for a slot.
        scheduler_.acquire([this] {
            holds_slot_ = true;
            next_attempt();
        });
    });
}

void FileDownload::give_back_slot(bool refill) {
    if (!holds_slot_) return;
    holds_slot_ = false;
    scheduler_.release(refill);
}

// Off the loop, but for a small file on two cores. Moved into staging (or written there, when
// verified in memory), where it stays until a session installs it: a session that ends before
// its install, or whose install a crash undoes (which moves the installed files back), leaves
// it for the next one (keep_staged_downloads). No flush of its own: the install flushes
// everything staged at once.
Status FileDownload::stage() {
    auto staged = [&]() -> Status {
        KS_TRY_ASSIGN(const auto dir, ctx_.dirs->staging(ctx_.staging_dir, entry_.path.native().parent_path()));
        const auto name = entry_.path.native().filename();
        if (const auto* body = attempt_ ? attempt_->verified_body() : nullptr) {
            KS_TRY_ASSIGN(auto file, platform::File::open(*dir, name, platform::File::Mode::Truncate));
            KS_TRY(file.write_all(*body));
            return file.close();
        }
        auto moved = parts_->rename(part_.name(), *dir, name);
        // Closed and checked a moment ago: missing now, another program took it.
        if (!moved && moved.error().kind() == ErrorKind::NotFound) return fail(platform::vanished_error(part_.path()));
        return moved;
    }();
    attempt_.reset();
    if (staged) return {};
    staging_failed_ = true;
    return fail("cannot stage " + entry_.name, std::move(staged).error());
}

void FileDownload::end(Status st) {
    attempt_.reset();
    // The next file starts once this one's end is counted: after a failure, none does.
    give_back_slot(false);
    scheduler_.finished(index_, std::move(st));  // may destroy this object
}

}  // namespace kestrum::transfer
