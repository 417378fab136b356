#include "updater/swapling.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "common/handover.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/file_util.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/program_file.hpp"
#include "platform/system.hpp"
#include "common/path_text.hpp"

namespace kestrum::updater {

namespace {

using Path = std::filesystem::path;
using Options = std::map<std::string, std::string, std::less<>>;

Result<Options> parse_arguments(std::span<const std::string> args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (!name.starts_with("--")) return fail("unexpected argument: " + name);
        if (i + 1 == args.size()) return fail("missing value for " + name);
        std::string_view key = name;
        while (key.starts_with("--")) key.remove_prefix(2);
        options.insert_or_assign(std::string(key), args[i + 1]);
    }
    return options;
}

// A view into `options`, which outlives every use.
Result<std::string_view> required(const Options& options, std::string_view key) {
    const auto it = options.find(key);
    if (it == options.end()) return fail("missing --" + std::string(key));
    return it->second;
}

// Unsigned decimal with an optional '+', checked digit by digit so the first problem is reported.
Result<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return fail("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

bool is_present_file(const Path& path) {
    // An unreadable path counts as missing: either way there is nothing we can install.
    const auto info = platform::file_info(path, platform::Follow::Yes);
    return info && info->exists && info->type != platform::FileType::Directory;
}

// A second name for the old launcher, which stays in place meanwhile: a hard link where the file
// system has them, else a copy.
Status keep_backup(const Path& current, const Path& backup) {
    // The backup's name differs only in its extension: both are in the current one's folder.
    const Path folder = current.parent_path().empty() ? Path(".") : current.parent_path();
    if (auto dir = platform::Directory::open(folder); dir && dir->link(current.filename(), *dir, backup.filename())) {
        return {};
    }
    return platform::copy_file(current, backup);
}

// The old launcher, started again after a refusal or a failed swap: it reads the note and says
// what happened instead of downloading the same update again.
void restart_old_launcher(const Path& replacement, std::string_view sha256, const Error& error, const Path& current,
                          const SwapHooks& hooks) {
    write_failure_note(replacement, sha256, error);
    hooks.step("note written");
    if (auto dir = restart_directory(current)) (void)platform::spawn_detached(current, {}, *dir);
}

// What must hold of the replacement before the swap: neither the executable itself nor its backup,
// and its digest the one promised.
Status check_replacement(const SwapRequest& request) {
    const Path& current = request.current;
    const Path& replacement = request.replacement;
    // The files, not only their names: a link to the executable passes the check of the texts.
    if (platform::same_file(replacement, current) || platform::same_file(replacement, backup_path(current))) {
        return fail("--new must not be the current patcher executable or its backup");
    }
    KS_TRY_ASSIGN(const std::string digest, platform::hash_file(replacement));
    if (!digests_equal(digest, request.sha256)) return fail("replacement patcher SHA-256 mismatch");
    // A launcher for another system in its place would never start.
    if (auto st = platform::check_program_file(replacement); !st) {
        (void)platform::remove_file(replacement);
        return fail("the new launcher is not a program for this system", std::move(st).error());
    }
    return {};
}

// Puts the new launcher in place of the old one, which is kept under the backup name until then.
Status swap(const SwapRequest& request, const SwapHooks& hooks) {
    const Path& current = request.current;
    const Path backup = backup_path(current);
    if (const auto info = platform::file_info(backup, platform::Follow::No); info && info->exists) {
        if (auto st = platform::remove_file(backup); !st)
            return fail("cannot remove stale patcher backup", std::move(st).error());
    }
    hooks.step("stale backup removed");
    // The old launcher keeps its name until the new one replaces it in one rename: whenever this
    // program is cut short, one of the two is in place.
    if (auto st = keep_backup(current, backup); !st)
        return fail("cannot move the old patcher to backup", std::move(st).error());
    hooks.step("backup made");
    if (auto st = platform::replace_file(request.replacement, current); !st) {
        (void)platform::remove_file(backup);
        return fail("cannot install the new patcher executable", std::move(st).error());
    }
    hooks.step("replaced");
    (void)platform::remove_file(backup);
    hooks.step("backup removed");
    return {};
}

Result<SwapRequest> update(std::span<const std::string> args, std::chrono::milliseconds wait_timeout,
                           const SwapHooks& hooks) {
    KS_TRY_ASSIGN(const SwapRequest request, parse_command_line(args, platform::current_directory().value_or(Path())));
    const Path& current = request.current;

    // Without both files there is nothing to swap, and nothing to wait for.
    if (!is_present_file(current) || !is_present_file(request.replacement))
        return fail("current or replacement patcher executable is missing");
    // Checked while the old launcher exits, and reported once it has gone.
    Status checked = check_replacement(request);
    if (auto waiter = platform::ProcessWaiter::open(request.pid)) {
        const auto ended = waiter->wait(wait_timeout);
        if (!ended || !*ended) return fail("timed out waiting for the old patcher process to exit");
    }
    // From here on the old launcher has gone: whatever stops the swap starts it again with word of
    // it, or the player would see it close and never come back.
    if (checked) checked = swap(request, hooks);
    if (!checked) {
        restart_old_launcher(request.replacement, request.sha256, checked.error(), current, hooks);
        return std::unexpected(std::move(checked).error());
    }

    KS_TRY_ASSIGN(const Path working_dir, restart_directory(current));
    if (auto st = platform::spawn_detached(current, {}, working_dir); !st)
        return fail("cannot restart the updated patcher", std::move(st).error());
    return request;
}

}  // namespace

void write_failure_note(const Path& replacement, std::string_view sha256, const Error& error) {
    auto file = platform::File::open(failure_note_path(replacement), platform::File::Mode::Truncate);
    if (!file) return;
    (void)file->write_all(std::string(sha256) + "\n" + error.chain());
    (void)file->close();
}

namespace {

void write_log(const Path& log_path, std::string_view text) {
    auto file = platform::File::open(log_path, platform::File::Mode::Truncate);
    if (!file) return;
    (void)file->write_all(text);
    (void)file->close();
}

}  // namespace

Result<SwapRequest> parse_command_line(std::span<const std::string> args, const Path& cwd) {
    KS_TRY_ASSIGN(const Options options, parse_arguments(args));

    KS_TRY_ASSIGN(const std::string_view pid_text, required(options, "pid"));
    const auto pid = parse_u32(pid_text);
    if (!pid) return fail("--pid must be an integer", pid.error());

    KS_TRY_ASSIGN(const std::string_view current_arg, required(options, "current"));
    KS_TRY_ASSIGN(const std::string_view replacement_arg, required(options, "new"));
    KS_TRY_ASSIGN(const std::string_view expected_digest, required(options, "sha256"));
    SwapRequest request{*pid, path_from_utf8(current_arg), path_from_utf8(replacement_arg), std::string(expected_digest),
                        {}};
    if (const auto version = options.find("version"); version != options.end()) request.version = version->second;
    const Path& current = request.current;
    const Path& replacement = request.replacement;

    // Refused before anything changes: a relative path with a folder would be swapped and then
    // looked for again from inside that folder, and a replacement that is the executable itself
    // or its backup would be deleted by the swap.
    if (current.is_relative() && current.has_parent_path()) {
        return fail("--current must be an absolute path or a bare file name: " + path_to_utf8(current));
    }
    const auto same_file = [&cwd](const Path& a, const Path& b) {
        const auto normal = [&cwd](const Path& p) { return (p.is_absolute() ? p : cwd / p).lexically_normal(); };
        return normal(a) == normal(b);
    };
    if (same_file(replacement, current) || same_file(replacement, backup_path(current))) {
        return fail("--new must not be the current patcher executable or its backup");
    }
    return request;
}

Path backup_path(const Path& current) { return Path(current).replace_extension("exe.old"); }

Path failure_note_path(const Path& replacement) {
    Path note = replacement;
    note += kUpdateFailedSuffix;
    return note;
}

Result<Path> restart_directory(const Path& current) {
    if (!current.has_relative_path()) return fail("patcher path has no parent");
    Path parent = current.parent_path();
    if (parent.empty()) return Path(".");
    return parent;
}

Path default_log_path() {
    if (auto exe = platform::current_exe()) return exe->parent_path() / "swapling.log";
    return "swapling.log";
}

Status run(std::span<const std::string> args, const Path& log_path, std::chrono::milliseconds wait_timeout,
           const SwapHooks& hooks) {
    auto swapped = update(args, wait_timeout, hooks);
    if (!swapped) {
        write_log(log_path, swapped.error().chain());
        return std::unexpected(std::move(swapped).error());
    }
    write_log(log_path, "swapped in launcher " + (swapped->version.empty() ? "" : swapped->version + " ") +
                            "(SHA-256 " + ascii_lowercase(swapped->sha256) + "): " + path_to_utf8(swapped->current));
    return {};
}

}  // namespace kestrum::updater
