/*
 * Locates the launcher and client directories and refuses paths that lead through symbolic links
 * or junctions. The link checks query each path with Follow::No, so they see the link itself and
 * not its target. DirectoryLinkCheck remembers the parent directories that passed, in a set shared
 * between threads under a mutex, so many files in one directory need only one walk.
 */
#include "config/dirs.hpp"

#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "common/path_text.hpp"

namespace kestrum::config {

Error link_refused(const Path& path) {
    return Error("refusing to follow a symbolic link or junction: " + path_to_utf8(path));
}

Result<Path> resolve_launcher_dir() {
    // The environment variable takes precedence over the executable's location, and its value is
    // used as given, with no check that the directory exists.
    if (auto dir = platform::get_env(kGameDirVariable)) return path_from_utf8(*dir);
    auto exe = platform::current_exe();
    if (!exe) return fail("cannot locate the running patcher executable", std::move(exe).error());
    // A root directory is its own parent, hence the second comparison.
    if (!exe->has_parent_path() || exe->parent_path() == *exe) {
        return fail("the running patcher executable has no parent directory");
    }
    return exe->parent_path();
}

Result<Path> resolve_client_dir(const PatcherConfig& config, const Path& launcher_dir) {
    if (config.client_directory.empty()) return launcher_dir;
    KS_TRY_ASSIGN(const core::RelPath rel, core::validate_relative_path(config.client_directory));
    return rel.under(launcher_dir);
}

Status refuse_link(const Path& path) {
    const auto info = platform::file_info(path, platform::Follow::No);
    if (info && info->exists && info->link) return std::unexpected(link_refused(path));
    return {};
}

Status refuse_links_along(const Path& base, const Path& relative) {
    Path prefix = base;
    for (const auto& component : relative) {
        // Tests every prefix in turn: for "a/b" first base/a, then base/a/b. base itself is not
        // tested. A component that does not exist ends the walk, as nothing can lie below it.
        prefix /= component;
        const auto info = platform::file_info(prefix, platform::Follow::No);
        if (!info || !info->exists) return {};
        if (info->link) return std::unexpected(link_refused(prefix));
    }
    return {};
}

Status DirectoryLinkCheck::check_parents(std::string_view display_path) {
    const std::size_t slash = display_path.rfind('/');
    // Without a slash the file sits directly in base_, so there is no parent to walk.
    if (slash == std::string_view::npos) return {};
    const std::string_view parent = display_path.substr(0, slash);
    {
        std::lock_guard lock(mutex_);
        if (checked_.contains(parent)) return {};
    }
    // Runs without the lock so that slow disk queries do not hold up other threads. Two threads
    // may therefore walk the same parent at once. A refusal is not recorded, so the next call
    // walks again.
    KS_TRY(refuse_links_along(base_, path_from_utf8(parent).make_preferred()));
    std::lock_guard lock(mutex_);
    checked_.emplace(parent);
    return {};
}

Status recreate_internal_dir(const Path& internal, const Path& target) {
    // Must come before remove_tree, which deletes the target with its contents. Only a direct
    // child of internal is accepted. The filename test catches internal written with a trailing
    // separator, whose parent_path() is internal itself.
    if (!target.has_parent_path() || target.parent_path() != internal || target.filename().empty()) {
        return fail("refusing to recreate directory outside internal patcher storage");
    }
    KS_TRY(platform::remove_tree(target));
    return platform::create_directory_tree(target);
}

}  // namespace kestrum::config
