#include "selfupdate/self_update.hpp"

#include <chrono>

#include "common/checked.hpp"
#include "common/handover.hpp"
#include "common/semver.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/file_util.hpp"
#include "config/dirs.hpp"
#include "core/manifest.hpp"
#include "core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/program_file.hpp"
#include "platform/system.hpp"
#include "transfer/patch_tree.hpp"
#include "transfer/transfer_loop.hpp"
#include "common/path_text.hpp"

namespace kestrum::selfupdate {

namespace {

using Clock = std::chrono::steady_clock;

// swapling's note is one digest and one error chain.
constexpr std::uint64_t kMaxFailureNoteBytes = 4096;

std::uint8_t percent_of(std::uint64_t received, std::optional<std::uint64_t> declared) {
    if (!declared) return 0;
    const std::uint64_t whole = *declared == 0 ? 1 : *declared;
    const std::uint64_t product = saturating_mul(received, 100);
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(product / whole, 100));
}

void emit_progress(const core::EventEmitter& emit, const std::string& filename, std::uint8_t percent) {
    if (!emit) return;
    core::PatchProgress p;
    p.phase = "updating";
    p.completed = percent;
    p.file_progress = percent;
    p.current_file = filename;
    p.action = "Downloading patcher update...";
    p.files_total = 1;
    emit(p);
}

// The updater: next to the launcher's files first, then next to the running executable.
Result<std::filesystem::path> find_updater(const std::filesystem::path& launcher_dir,
                                           const std::filesystem::path& executable) {
    const auto usable = [](const std::filesystem::path& p) {
        const auto info = platform::file_info(p, platform::Follow::Yes);
        return info && info->exists && info->type != platform::FileType::Directory;
    };
    if (const auto first = launcher_dir / kUpdaterName; usable(first)) return first;
    if (!executable.has_parent_path()) return fail("current executable has no parent");
    if (const auto second = executable.parent_path() / kUpdaterName; usable(second)) return second;
    return fail("swapling.exe is missing next to the patcher");
}


// "patcher/{current_version}/{filename}" under the patch base URL; the file name is one segment.
Result<Url> update_url(const PatcherUpdate& update, const core::RelPath& name, const Url& base_url) {
    const auto segments = name.segments();
    if (segments.size() != 1) return fail("patcher update filename must not contain directories");
    std::vector<std::string> components{"patcher", update.current_version};
    components.emplace_back(segments.front());
    if (!transfer::takes_path_segments(base_url)) return fail("invalid patch base URL");
    return transfer::file_url(base_url, components);
}

struct Downloaded {
    std::uint64_t received = 0;
    // The size patcher.json gives, else the one the response announced.
    std::optional<std::uint64_t> declared;
    std::string sha256;
};

// Streams the new executable into `name` in the update directory, flushed to disk, with progress
// events every 500 ms and at the end.
Result<Downloaded> download_update(const PatcherUpdate& update, transfer::HttpClient& client, const Url& url,
                                   const platform::Directory& dir, const std::filesystem::path& name,
                                   const core::EventEmitter& emit) {
    Downloaded got;
    got.declared = update.size;
    std::optional<Error> failure;
    platform::File file;
    Sha256 hasher;
    Clock::time_point last_event;

    transfer::ResponseHandler handler;
    handler.on_head = [&](const transfer::ResponseHead& head) {
        if (!head.status.is_success()) {
            failure = Error(transfer::server_returned(head.status, "patcher update"));
            return false;
        }
        if (!got.declared) got.declared = head.content_length;
        if (got.declared && *got.declared > MAX_PATCHER_UPDATE_BYTES) {
            failure = Error("patcher update exceeds the maximum accepted size");
            return false;
        }
        // Opened inside the directory handle: a link planted under the name is refused.
        auto opened = platform::File::open(dir, name, platform::File::Mode::Truncate);
        if (!opened) {
            failure = std::move(opened).error();
            return false;
        }
        file = std::move(*opened);
        last_event = Clock::now() - std::chrono::milliseconds(500);
        return true;
    };
    handler.on_data = [&](std::span<const std::uint8_t> block) {
        got.received += block.size();
        if (got.received > MAX_PATCHER_UPDATE_BYTES || (got.declared && got.received > *got.declared)) {
            failure = Error("patcher update is larger than declared");
            return false;
        }
        if (auto st = file.write_all(std::as_bytes(block)); !st) {
            failure = std::move(st).error();
            return false;
        }
        hasher.update(block);
        const auto now = Clock::now();
        if (now - last_event >= std::chrono::milliseconds(500) || (got.declared && got.received == *got.declared)) {
            emit_progress(emit, update.filename, percent_of(got.received, got.declared));
            last_event = now;
        }
        return true;
    };
    const auto outcome = transfer::get_on_loop(client, url.str(), {transfer::kIdentityEncoding}, handler);
    switch (outcome.kind) {
        case transfer::TransferOutcome::Kind::SendFailed:
        case transfer::TransferOutcome::Kind::BodyFailed:
            return std::unexpected(*outcome.error);
        case transfer::TransferOutcome::Kind::Stopped:
            return std::unexpected(std::move(*failure));
        case transfer::TransferOutcome::Kind::Complete:
            break;
    }
    KS_TRY(file.flush());
    KS_TRY(file.close());
    got.sha256 = hasher.finish_hex();
    return got;
}

// Starts swapling to put `target` in place of the running launcher once that has exited.
Status start_updater(const std::filesystem::path& updater, const RunningLauncher& running,
                     const std::filesystem::path& target, const std::string& sha256, const std::string& version) {
    const std::vector<std::string> args{"--pid",     std::to_string(running.pid),
                                        "--current", path_to_utf8(running.executable),
                                        "--new",     path_to_utf8(target),
                                        "--sha256",  sha256,
                                        "--version", version};
    if (auto st = platform::spawn_detached(updater, args, {}); !st) {
        return fail("cannot start swapling.exe", std::move(st).error());
    }
    return {};
}

// After swapling could not put this very update in place it started this launcher again and left
// word of it: swapling's error, read once and removed, instead of downloading the same update
// again at once (and again after every restart).
std::optional<std::string> failed_swap(const platform::Directory& dir, const std::filesystem::path& file_name,
                                       const std::string& expected) {
    std::filesystem::path note_name = file_name;
    note_name += kUpdateFailedSuffix;
    const auto info = dir.info(note_name);
    if (!info || !info->exists) return std::nullopt;
    std::string text;
    if (info->is_regular() && info->size <= kMaxFailureNoteBytes) {
        if (auto file = platform::File::open(dir, note_name, platform::File::Mode::Read)) {
            text.resize(static_cast<std::size_t>(info->size));
            if (!file->read_exact_at(0, std::as_writable_bytes(std::span(text)))) text.clear();
        }
    }
    (void)dir.remove_file(note_name);
    const auto line_end = text.find('\n');
    if (line_end == std::string::npos || !digests_equal(text.substr(0, line_end), expected)) return std::nullopt;
    return text.substr(line_end + 1);
}

// An update that could not be put in place, and since when: "{file}.held" beside the download.
struct HeldUpdate {
    std::string sha256;
    std::uint64_t since = 0;  // Unix milliseconds

    static constexpr auto json_fields() {
        return std::tuple{json::req("sha256", &HeldUpdate::sha256), json::req("since", &HeldUpdate::since)};
    }
};

constexpr std::uint64_t kMaxHeldBytes = 4096;

std::filesystem::path held_path(const platform::Directory& dir, const std::filesystem::path& file_name) {
    std::filesystem::path name = file_name;
    name += ".held";
    return dir.path() / name;
}

// Whether this very update failed less than the retry time ago. A record that cannot be read holds
// nothing back: at worst the update is tried once more.
bool is_held(const platform::Directory& dir, const std::filesystem::path& file_name, const std::string& expected,
             std::uint64_t now_millis) {
    const auto text = platform::read_file(held_path(dir, file_name), kMaxHeldBytes);
    if (!text) return false;
    const auto held = json::from_json<HeldUpdate>(*text, "held");
    return held && digests_equal(held->sha256, expected) && now_millis >= held->since &&
           now_millis - held->since < kFailedUpdateRetryMillis;
}

// The launcher goes on as it is: the failure is said once, and the update rests until the retry
// time has passed. A record that cannot be written only means an earlier retry.
SelfUpdateOutcome hold_update(const platform::Directory& dir, const std::filesystem::path& file_name,
                              const PatcherUpdate& update, const std::string& expected, std::uint64_t now_millis,
                              const Error& why) {
    (void)platform::write_json_file(held_path(dir, file_name), HeldUpdate{ascii_lowercase(expected), now_millis});
    return SelfUpdateOutcome{
        false, "the launcher could not update itself to version " + update.current_version + ": " + why.chain()};
}

}  // namespace

Result<PatcherUpdate> parse_patcher_json(std::string_view text) {
    auto update = json::from_json<PatcherUpdate>(text, "patcher");
    if (!update) return fail("patcher.json is not valid JSON", std::move(update).error());
    return update;
}

Result<bool> is_newer_launcher(const PatcherUpdate& update, std::string_view launcher_version) {
    auto published = parse_semver(update.current_version);
    if (!published) return fail(std::string(kInvalidCurrentVersion), std::move(published).error());
    KS_TRY_ASSIGN(const SemVersion running, parse_semver(launcher_version));
    return compare_semver(*published, running) > 0;
}

Result<RunningLauncher> running_launcher() {
    KS_TRY_ASSIGN(auto exe, platform::current_exe());
    return RunningLauncher{std::move(exe), platform::current_pid()};
}

Result<SelfUpdateOutcome> run_self_update(const PatcherUpdate& update, const std::filesystem::path& launcher_dir,
                                          transfer::HttpClient& client, const Url& base_url,
                                          const core::EventEmitter& emit, const RunningLauncher& running,
                                          std::uint64_t now_millis) {
    // The descriptor's promise, where the new executable lies, the download into "update", what
    // arrived against the promise, and the hand-over to the updater.
    if (!update.sha256) {
        return fail("A newer patcher is available, but patcher.json has no sha256. Unsigned self-updates are refused.");
    }
    const std::string& expected = *update.sha256;
    if (!is_sha256_hex(expected)) return fail(std::string(core::kInvalidSha256));
    KS_TRY_ASSIGN(const core::RelPath name, core::validate_relative_path(update.filename));
    KS_TRY_ASSIGN(const Url url, update_url(update, name, base_url));

    // The update directory is reached like every other internal one: through handles that refuse
    // links, so that nothing is written outside the launcher directory.
    const auto internal = config::internal_dir(launcher_dir);
    KS_TRY(config::refuse_link(internal));
    KS_TRY(platform::create_directory_tree(internal));
    KS_TRY_ASSIGN(const auto internal_dir, platform::Directory::open(internal));
    auto opened = internal_dir.open_below("update", platform::Create::Yes);
    if (!opened) {
        const auto path = internal / "update";
        if (opened.error().kind() == ErrorKind::Link) return std::unexpected(config::link_refused(path));
        return fail("cannot open " + path_to_utf8(path), std::move(opened).error());
    }
    const auto update_dir = std::move(*opened);
    const auto file_name = name.native();
    const auto target = update_dir.path() / file_name;
    if (const auto swap_error = failed_swap(update_dir, file_name, expected)) {
        return hold_update(update_dir, file_name, update, expected, now_millis, Error(*swap_error));
    }
    if (is_held(update_dir, file_name, expected, now_millis)) return SelfUpdateOutcome{};

    // Without an updater the download could never be put in place.
    const auto updater = find_updater(launcher_dir, running.executable);
    if (!updater) return hold_update(update_dir, file_name, update, expected, now_millis, updater.error());

    KS_TRY_ASSIGN(const Downloaded got, download_update(update, client, url, update_dir, file_name, emit));
    // A download that does not keep the descriptor's promise goes, and is never made runnable.
    const auto reject = [&](const char* message) {
        (void)update_dir.remove_file(file_name);
        return Error(message);
    };
    if (got.declared && got.received != *got.declared) return std::unexpected(reject("patcher update size mismatch"));
    if (!digests_equal(got.sha256, expected)) return std::unexpected(reject("patcher update SHA-256 mismatch"));
    // Signed and intact, and still the wrong file: a launcher for another system would never start
    // again once swapped in. The running one stays.
    if (auto st = platform::check_program_file(target); !st) {
        (void)update_dir.remove_file(file_name);
        return fail(std::string(kNotAProgramForThisSystem), std::move(st).error());
    }
    KS_TRY(platform::mark_executable(target));

    if (auto st = start_updater(*updater, running, target, expected, update.current_version); !st) {
        return hold_update(update_dir, file_name, update, expected, now_millis, st.error());
    }
    return SelfUpdateOutcome{true, std::nullopt};
}

}  // namespace kestrum::selfupdate
