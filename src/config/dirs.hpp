#pragma once
// Where the launcher works: the launcher directory, its internal storage, the client directory,
// and the guards against links that every writer under them uses.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"
#include "config/config.hpp"
#include "core/paths.hpp"

namespace kestrum::config {

using Path = std::filesystem::path;

inline constexpr const char* kGameDirVariable = "PATCHER_GAME_DIR";

// PATCHER_GAME_DIR when set (even empty, used unchanged), else the running executable's directory.
Result<Path> resolve_launcher_dir();

// The launcher directory itself, or clientDirectory below it after the path rules.
Result<Path> resolve_client_dir(const PatcherConfig& config, const Path& launcher_dir);

inline Path internal_dir(const Path& launcher_dir) { return launcher_dir / core::kInternalDirName; }

// "refusing to follow a symbolic link or junction: {path}"
Error link_refused(const Path& path);

// Fails when the path itself is a symbolic link or junction; a missing or unreadable path is fine.
Status refuse_link(const Path& path);

// Checks every prefix of base/relative (not base itself) for links, stopping at the first prefix
// that does not exist.
Status refuse_links_along(const Path& base, const Path& relative);

// refuse_links_along for the directories of many client files below one base, each directory
// examined once however many files it holds. A missing directory is remembered too: nothing below
// it can be a link yet, and writers check their own paths again right before they write. Safe to
// share between threads.
class DirectoryLinkCheck {
public:
    explicit DirectoryLinkCheck(Path base) : base_(std::move(base)) {}
    // The directories of a relative path whose segments are joined by '/'; not the file itself.
    Status check_parents(std::string_view display_path);

private:
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    Path base_;
    std::mutex mutex_;
    std::unordered_set<std::string, Hash, std::equal_to<>> checked_;
};

// Empties a directory that sits directly inside the internal storage directory by removing and
// creating it again.
Status recreate_internal_dir(const Path& internal, const Path& target);

}  // namespace kestrum::config
