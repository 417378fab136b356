#include "patcher/session.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "config/dirs.hpp"
#include "core/paths.hpp"
#include "patcher/bounded.hpp"
#include "patcher/cache.hpp"
#include "patcher/refusal.hpp"
#include "core/manifest.hpp"
#include "core/signature.hpp"
#include "patcher/transaction.hpp"
#include "platform/file_util.hpp"
#include "platform/fs.hpp"
#include "platform/guarded_folders.hpp"
#include "platform/system.hpp"
#include "transfer/download.hpp"
#include "transfer/signed_fetch.hpp"
#include "common/path_text.hpp"

namespace kestrum::patcher {

namespace {

using std::filesystem::path;
using config::LogLevel;
using core::CheckOutcome;
using core::DeleteFile;
using core::EventEmitter;
using core::FileCheck;
using core::ManifestEntry;
using core::PatchProgress;
using core::ProgressReporter;
using core::PublicKey;
using core::RelPath;

class Session {
public:
    Session(const EventEmitter& emit, const config::PatcherConfig& config, const path& launcher_dir,
            const std::shared_ptr<transfer::HttpClient>& client, config::LogSink& log, const SessionOptions& options,
            SessionEnv& env)
        : emit_(emit), config_(config), launcher_dir_(launcher_dir), client_(client), log_(log), options_(options),
          env_(env), internal_(config::internal_dir(launcher_dir)) {}

    Result<SessionResult> run();

private:
    // The stages, in the order they run.
    // Key, storage, client directory, repair; false when the game runs and the session ends
    // here, ready to play.
    Result<bool> prepare();
    // The launcher descriptor; true when the updater was started and the launcher must exit.
    Result<bool> self_update();
    Status fetch_manifests();
    Status verify_files();
    void plan();
    Status download();
    Status check_free_space(const transfer::DownloadContext& ctx);
    Status install();
    void save();

    void log(LogLevel level, const std::string& message) const { log_.write(level, message); }
    Result<std::optional<transfer::SignedDocument>> fetch(const char* name, const char* kind, bool required) {
        return transfer::fetch_signed_document(name, kind, required, base_, *client_, key_, sleep_,
                                               prefetched_ ? prefetched_->take(name) : std::nullopt);
    }
    Result<transfer::SignedDocument> fetch_required(const char* name, const char* kind) {
        KS_TRY_ASSIGN(auto document, fetch(name, kind, true));
        return std::move(document).value();  // a required document is never absent
    }
    Status verify(std::size_t index);

    const EventEmitter& emit_;
    const config::PatcherConfig& config_;
    const path launcher_dir_;
    std::shared_ptr<transfer::HttpClient> client_;
    config::LogSink& log_;
    const SessionOptions& options_;
    SessionEnv& env_;
    // The retry pauses of the fetches and downloads, as the transfer layer takes them.
    const transfer::Sleeper sleep_ = [this](std::chrono::milliseconds d) { env_.sleep(d); };
    const path internal_;
    const path staging_ = internal_ / "staging";
    const path parts_ = internal_ / "parts";
    const path backup_ = internal_ / "backup";

    PublicKey key_;
    path client_dir_;
    Url base_ = *Url::parse("https://localhost/");
    std::optional<transfer::SignedPrefetch> prefetched_;
    std::unordered_set<std::string> ignore_;
    std::uint64_t created_ = 0;
    // Until the checks take the entries over: the manifest is not kept twice.
    std::vector<ManifestEntry> manifest_;
    std::vector<RelPath> deletes_;
    std::uint64_t total_bytes_ = 0;
    // One per manifest entry, owning it.
    std::vector<FileCheck> checks_;
    std::vector<const FileCheck*> plan_;
    std::shared_ptr<ProgressReporter> reporter_;
    LocalState cache_;
    std::size_t cache_entries_ = 0;
    std::optional<platform::FileLock> session_lock_;
    std::optional<config::DirectoryLinkCheck> parent_links_;
    // Said to the player with the end of the session: the launcher could not update itself.
    std::optional<std::string> notice_;
    std::atomic<std::size_t> vouched_by_cache_{0};
};

Status Session::verify(std::size_t index) {
    FileCheck& check = checks_[index];
    const ManifestEntry& e = check.entry;
    const std::string key = e.path.path_key();
    const std::string& display = e.path.display_path();
    const path full = e.path.under(client_dir_);
    if (reporter_->due()) reporter_->report_file("verifying", display, "Verifying " + display + "...", 0);
    // The file itself is checked from the one metadata read below.
    KS_TRY(parent_links_->check_parents(display));

    const auto info = platform::file_info(full, platform::Follow::No).value_or(platform::FileInfo{});
    if (info.exists && info.link) {
        return fail(config::link_refused(full));
    }
    if (ignore_.contains(key) && info.is_regular()) {
        check.outcome = CheckOutcome::Ignored;
        reporter_->report_verified(display, e.size);
        return {};
    }
    check.outcome = CheckOutcome::NeedsDownload;
    if (!info.is_regular() || info.size != e.size) return {};
    // Milliseconds since 1970 from a 64-bit count of 100 ns: always within 64 bits.
    check.modified_millis = static_cast<std::uint64_t>(modified_millis(info.modified));
    if (!options_.force_verify) {
        switch (cache_verdict(cache_, key, e.hash, info.size, check.modified_millis)) {
            case CacheVerdict::Same:
                ++vouched_by_cache_;
                check.outcome = CheckOutcome::Verified;
                reporter_->report_verified(display, info.size);
                return {};
            case CacheVerdict::Other:
                // Still the older release's file: hashing it would only say so again. At worst a
                // stale record costs a download, never a false "verified".
                return {};
            case CacheVerdict::Unknown:
                break;
        }
    }
    env_.before_hash(full);
    KS_TRY_ASSIGN(const std::string digest, platform::hash_file(full));
    if (digests_equal(digest, e.hash)) {
        check.outcome = CheckOutcome::Verified;
        reporter_->report_verified(display, info.size);
    }
    return {};
}

Result<SessionResult> Session::run() {
    auto result = [this]() -> Result<SessionResult> {
        KS_TRY_ASSIGN(const bool go_on, prepare());
        if (!go_on) return SessionResult{false};
        KS_TRY_ASSIGN(const bool handed_over, self_update());
        if (handed_over) return SessionResult{true};
        KS_TRY(fetch_manifests());
        KS_TRY(verify_files());
        plan();
        KS_TRY(download());
        KS_TRY(install());
        save();
        reporter_->report_finished(std::move(notice_));
        log(LogLevel::Info, "Patch completed successfully");
        return SessionResult{false};
    }();
    if (result || result.error().kind() != ErrorKind::NotWritable) return result;
    // Every file of a session is written below the client's folder or the launcher's.
    for (const path& written : {client_dir_, launcher_dir_}) {
        if (written.empty()) continue;
        if (const auto guarded = platform::guarded_folder_of(written)) {
            return std::unexpected(
                explain_guarded_refusal(std::move(result).error(), written, *guarded, config_.launcher_executable));
        }
    }
    return result;
}

Result<bool> Session::prepare() {
    // Key and internal storage.
    KS_TRY_ASSIGN(key_, config::parse_manifest_public_key(config_.manifest_public_key));
    KS_TRY(config::refuse_link(internal_));
    // A folder the player cannot write (a read-only medium, a protected folder) is said as such:
    // nothing can be updated there, and the log cannot be written either.
    const auto unwritable = [this](Error cause) {
        return Error("the launcher's folder cannot be written: " + path_to_utf8(launcher_dir_) +
                         ". The game cannot be updated there, and its log (" +
                         path_to_utf8(launcher_dir_ / core::kLogFileName) +
                         ") cannot be written either. Move the game to a folder you can write to",
                     std::move(cause));
    };
    if (auto st = platform::create_directory_tree(internal_); !st) {
        if (st.error().kind() == ErrorKind::NotWritable) return std::unexpected(unwritable(std::move(st).error()));
        return fail("cannot create the internal patcher directory", std::move(st).error());
    }
    // One session at a time per launcher directory, across processes: a second one would take the
    // first one's staged files and journal for an interrupted install and undo it.
    const path lock_file = internal_ / "session.lock";
    auto lock = platform::FileLock::try_acquire(lock_file);
    if (!lock && lock.error().kind() == ErrorKind::NotWritable) return std::unexpected(unwritable(std::move(lock).error()));
    if (!lock) return fail("cannot lock " + path_to_utf8(lock_file), std::move(lock).error());
    session_lock_ = std::move(*lock);
    if (!session_lock_) return fail("another patch session is already running for " + path_to_utf8(launcher_dir_));
    log(LogLevel::Info, "Starting patch check");

    // Client directory, and repair of an interrupted install.
    KS_TRY_ASSIGN(client_dir_, config::resolve_client_dir(config_, launcher_dir_));
    parent_links_.emplace(client_dir_);
    if (auto st = platform::create_directory_tree(client_dir_); !st) {
        return fail("cannot create or access the client directory", std::move(st).error());
    }
    KS_TRY(recover_interrupted_transaction(client_dir_, internal_, options_.launcher_exe_name, env_.file_ops()));

    // Never patch under a running game.
    KS_TRY_ASSIGN(const RelPath binary, core::validate_relative_path(config_.binary_name));
    const path game_exe = binary.under(client_dir_);
    const auto game_info = platform::file_info(game_exe, platform::Follow::Yes);
    if (config_.disable_patching_while_game_runs && game_info && game_info->exists) {
        KS_TRY_ASSIGN(const bool running, env_.is_client_running(game_exe));
        if (running) {
            log(LogLevel::Info, path_to_utf8(game_exe) + " is running - update paused");
            ProgressReporter::create(emit_, 0, 0)->report_phase("ready", "Game is already running. Updates are paused.",
                                                                100, true);
            return false;
        }
    }
    return true;
}

Result<bool> Session::self_update() {
    // The launcher descriptor, and a newer launcher first.
    KS_TRY_ASSIGN(base_, config::patch_base_url(config_.patch_base_url));
    // Every document of the session in one round trip, taken in order below: a document the
    // session then does not need (after a self-update, or a refused manifest) costs nothing but
    // its request. The downloads have a loop of their own: on this one, reusing the documents'
    // connections, many small files came in at half the speed on loopback (cause not found).
    const transfer::SignedPrefetch::Wanted documents[] = {
        {"patcher.json", false}, {"files.json", true}, {"files_delete.json", false}};
    KS_TRY_ASSIGN(prefetched_, transfer::SignedPrefetch::fetch(client_, base_, documents));
    KS_TRY_ASSIGN(const auto descriptor_doc, fetch("patcher.json", "patcher", false));
    if (!descriptor_doc) return false;
    KS_TRY_ASSIGN(const selfupdate::PatcherUpdate descriptor, selfupdate::parse_patcher_json(descriptor_doc->bytes));
    if (config_.self_update_enabled) {
        KS_TRY_ASSIGN(const bool newer, selfupdate::is_newer_launcher(descriptor, config_.launcher_version));
        if (newer) {
            selfupdate::RunningLauncher running;
            if (options_.running) {
                running = *options_.running;
            } else {
                KS_TRY_ASSIGN(running, selfupdate::running_launcher());
            }
            log(LogLevel::Info, "Launcher " + descriptor.current_version + " is published (this one is " +
                                    config_.launcher_version + "): downloading it");
            const std::uint64_t now = platform::precise_time();
            const std::uint64_t now_millis = now < platform::kUnixEpochTicks ? 0 : (now - platform::kUnixEpochTicks) / 10'000;
            KS_TRY_ASSIGN(const auto outcome, selfupdate::run_self_update(descriptor, launcher_dir_, *client_, base_,
                                                                          emit_, running, now_millis));
            if (outcome.exit_for_update) {
                log(LogLevel::Info, "Launcher " + descriptor.current_version + " downloaded and handed over to " +
                                        std::string(selfupdate::kUpdaterName));
                return true;
            }
            // The launcher cannot update itself now: the client is patched and played with this one.
            if (outcome.notice) {
                log(LogLevel::Warn, *outcome.notice + "; it is tried again at a start a day later");
                notice_ = outcome.notice;
            } else {
                log(LogLevel::Info, "Launcher " + descriptor.current_version +
                                        " could not be put in place at an earlier start: not tried again yet");
            }
        }
    }
    for (const auto& entry : descriptor.files_ignore) {
        KS_TRY_ASSIGN(const RelPath p, core::validate_relative_path(entry));
        ignore_.insert(p.path_key());
    }
    return false;
}

Status Session::fetch_manifests() {
    // The manifest, its rollback check, the delete list.
    {
        // The document's text is dropped as soon as it is read.
        KS_TRY_ASSIGN(auto files_doc, fetch_required("files.json", "files"));
        created_ = files_doc.created;
        KS_TRY(core::check_rollback(created_, core::load_trust(internal_ / "trust.json")));
        KS_TRY_ASSIGN(auto files, core::parse_files_json(std::move(files_doc.bytes)));
        KS_TRY_ASSIGN(manifest_, core::validate_manifest(std::move(files)));
    }
    for (const auto& e : manifest_) KS_TRY(core::check_protected_path(e.path, options_.launcher_exe_name));
    KS_TRY_ASSIGN(const auto deletes_doc, fetch("files_delete.json", "deletes", false));
    std::vector<DeleteFile> delete_list;
    if (deletes_doc) {
        KS_TRY_ASSIGN(delete_list, core::parse_files_delete_json(deletes_doc->bytes));
    }
    KS_TRY_ASSIGN(deletes_, core::validate_deletes(delete_list, manifest_, options_.launcher_exe_name));
    KS_TRY_ASSIGN(total_bytes_, core::manifest_total_size(manifest_));
    return {};
}

Status Session::verify_files() {
    // Verify every file against the disk.
    reporter_ = ProgressReporter::create(emit_, total_bytes_, manifest_.size());
    reporter_->report_phase("checking", "Checking client files...", 0, false);
    checks_.reserve(manifest_.size());
    for (auto& e : manifest_) checks_.push_back(FileCheck{.entry = std::move(e)});
    manifest_ = {};
    cache_ = load_local_state(internal_ / "state.json");
    cache_entries_ = cache_.files.size();
    // A first install has no client directory yet: every file is to be downloaded, without a look
    // at thousands of paths that cannot exist.
    const auto root = platform::file_info(client_dir_, platform::Follow::No);
    if (root && !root->exists) {
        for (auto& c : checks_) c.outcome = CheckOutcome::NeedsDownload;
    } else {
        KS_TRY(run_bounded(checks_.size(), config_.hash_concurrency, [this](std::size_t i) { return verify(i); }));
    }
    cache_ = {};
    platform::release_free_memory();  // the loaded cache, and what reading the manifest left behind
    // Keys are made once, not twice per comparison; a manifest published in key order stays put.
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(checks_.size());
    for (std::size_t i = 0; i < checks_.size(); ++i) order.emplace_back(checks_[i].entry.path.path_key(), i);
    if (!std::is_sorted(order.begin(), order.end())) {
        std::sort(order.begin(), order.end());
        std::vector<FileCheck> sorted;
        sorted.reserve(checks_.size());
        for (const auto& [key, i] : order) sorted.push_back(std::move(checks_[i]));
        checks_ = std::move(sorted);
    }
    return {};
}

void Session::plan() {
    // The plan.
    std::uint64_t plan_bytes = 0;
    for (const auto& c : checks_) {
        if (c.outcome != CheckOutcome::NeedsDownload) continue;
        plan_.push_back(&c);
        plan_bytes += c.entry.size;
    }
    log(LogLevel::Info, "Signed manifest OK (signed " + std::to_string(created_) + "): " +
                            std::to_string(checks_.size()) + " files, " + std::to_string(plan_.size()) +
                            " to download (" + std::to_string(plan_bytes) + " bytes)");
}

Status Session::download() {
    // Downloads into staging.
    KS_TRY(config::refuse_link(parts_));
    KS_TRY(platform::create_directory_tree(parts_));
    KS_TRY_ASSIGN(const Url files_url, transfer::files_url(base_));
    KS_TRY_ASSIGN(const Url chunks_url, transfer::chunks_url(base_));
    const transfer::DownloadContext ctx{.client = client_,
                                       .files_url = files_url,
                                       .chunks_url = chunks_url,
                                       .client_dir = client_dir_,
                                       .log = log_,
                                       .staging_dir = staging_,
                                       .parts_dir = parts_,
                                       .download_retries = config_.download_retries,
                                       .chunked_min_bytes = config_.chunked_min_bytes,
                                       .sleep = sleep_};
    std::vector<const ManifestEntry*> entries;
    entries.reserve(plan_.size());
    for (const FileCheck* c : plan_) entries.push_back(&c->entry);
    // What an earlier session downloaded and never installed is looked at again, not fetched.
    if (const std::size_t kept = transfer::keep_staged_downloads(ctx, entries)) {
        log(LogLevel::Info, "Found " + std::to_string(kept) + " files downloaded by an earlier session");
    }
    KS_TRY(config::recreate_internal_dir(internal_, staging_));
    KS_TRY(check_free_space(ctx));
    // Once one download has failed for good the session cannot succeed: the downloads in flight
    // finish (and are kept for the next session), and no other starts, so that a failing server
    // does not hold the player for every remaining file's retries.
    return transfer::download_files(ctx, entries, config_.download_concurrency, *reporter_, [&](std::size_t i) {
        const ManifestEntry& e = *entries[i];
        reporter_->add_file();
        if (reporter_->due()) {
            reporter_->report_file("downloading", e.path.display_path(), "Downloaded " + e.path.display_path(), 100);
        }
    });
}

// Says before the first byte is fetched that the staged files will not fit, instead of failing
// half-way with a full disk. Staging shares the client's file system, since installing renames.
Status Session::check_free_space(const transfer::DownloadContext& ctx) {
    // A partial download already on disk counts as stored. The parts directory is read once: it
    // is usually empty, and asking about every planned file's part costs more than the listing.
    std::unordered_map<std::string, std::uint64_t> parts;
    if (auto listed = platform::list_directory(ctx.parts_dir)) {
        for (const auto& e : *listed) parts.emplace(e.name, e.info.is_regular() ? e.info.size : 0);
    }
    std::uint64_t need = 0;
    for (const FileCheck* c : plan_) {
        std::uint64_t have = 0;
        if (!parts.empty()) {
            const auto it = parts.find(path_to_utf8(transfer::partial_file_path(ctx, c->entry).filename()));
            if (it != parts.end()) {
                if (it->second <= c->entry.size) have = it->second;
                parts.erase(it);
            }
        }
        need += c->entry.size - have;
    }
    // What is left are partial downloads this release does not want (of files it no longer lists,
    // or with other contents). Kept until the next success, they would take the very space that
    // success needs on a nearly full disk: they go now, before the space is counted.
    if (!parts.empty()) {
        std::uint64_t freed = 0;
        std::size_t removed = 0;
        for (const auto& [name, size] : parts) {
            if (!platform::remove_tree(ctx.parts_dir / path_from_utf8(name))) continue;
            freed += size;
            ++removed;
        }
        if (removed != 0) {
            log(LogLevel::Info, "Removed " + std::to_string(removed) + " partial download" + (removed == 1 ? "" : "s") +
                                    " that this release no longer wants (" + std::to_string(freed) + " bytes)");
        }
    }
    if (need == 0) return {};
    auto free = env_.free_space(client_dir_);
    if (!free) {
        log(LogLevel::Warn, "cannot tell the free space of " + path_to_utf8(client_dir_) + ": " + free.error().chain());
        return {};
    }
    if (need > *free) {
        return fail("not enough disk space for the update: it needs " + std::to_string(need) + " bytes in " +
                    path_to_utf8(client_dir_) + ", where " + std::to_string(*free) + " bytes are free");
    }
    return {};
}

Status Session::install() {
    // Install.
    reporter_->report_phase("committing", "Installing verified files...", 100, false);
    KS_TRY(config::recreate_internal_dir(internal_, backup_));
    return install_transaction(InstallDirs{client_dir_, internal_, staging_, backup_}, checks_, deletes_,
                               env_.file_ops());
}

void Session::save() {
    // What the next session builds on; failures here only warn.
    // After an install the staging tree is a skeleton of empty directories (those of files
    // installed into directories the client had), slow to remove on some file systems (about
    // 0.2 ms a directory on ext4), and parts holds only partial downloads that the manifest no
    // longer wants: neither is needed by anything below, and each goes on a thread of its own
    // while the state is written.
    std::thread cleanup[2];
    const path kept[2] = {staging_, parts_};
    for (std::size_t i = 0; i < 2; ++i) {
        try {
            cleanup[i] = std::thread([dir = kept[i]] { (void)platform::remove_tree(dir); });
        } catch (const std::system_error&) {
            (void)platform::remove_tree(kept[i]);
        }
    }
    // When the cache vouched for every file and holds nothing else, it would be written unchanged.
    // (An empty one is written anyway: it may be missing.)
    const auto cached = static_cast<std::size_t>(std::count_if(
        checks_.begin(), checks_.end(), [](const FileCheck& c) { return c.outcome != CheckOutcome::Ignored; }));
    if (cached == 0 || vouched_by_cache_ != cached || cache_entries_ != cached) {
        if (auto st = save_local_state(internal_ / "state.json", client_dir_, checks_); !st) {
            log(LogLevel::Warn, "Patch succeeded but the verification cache could not be saved: " + st.error().chain());
        }
    }
    if (auto st = core::save_trust(internal_ / "trust.json", created_); !st) {
        log(LogLevel::Warn, "cannot save trust state: " + st.error().chain());
    }
    (void)platform::remove_tree(backup_);
    for (auto& t : cleanup) {
        if (t.joinable()) t.join();
    }
}

}  // namespace

std::optional<std::string> own_executable_name() {
    const auto exe = platform::current_exe();
    if (!exe || exe->filename().empty()) return std::nullopt;
    const std::string name = path_to_utf8(exe->filename());
    if (!is_valid_utf8(name)) return std::nullopt;
    return ascii_lowercase(name);
}

Result<SessionResult> run_patch_session(const EventEmitter& emit, const config::PatcherConfig& config,
                                        const path& launcher_dir, const std::shared_ptr<transfer::HttpClient>& client,
                                        config::LogSink& log, const SessionOptions& options, SessionEnv& env) {
    Session session(emit, config, launcher_dir, client, log, options, env);
    return session.run();
}

PatchProgress error_event(const std::string& chain) {
    PatchProgress p;
    p.phase = "error";
    p.action = "Patcher error. Restart and try again.";
    p.status = "(error)";
    p.message = chain;
    return p;
}

}  // namespace kestrum::patcher
