/*
 * Names partial downloads, moves files left in staging back among them, and opens the directories
 * that downloads write in. A partial file's name depends only on its entry's hash and name, so
 * keep_staged_downloads can rename a staged file to the very place where a later download looks.
 * DownloadDirs keeps its open directories under one mutex and hands them out as shared pointers,
 * so callers use them without the lock.
 */
#include "transfer/staging.hpp"

#include <vector>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "transfer/download.hpp"

namespace kestrum::transfer {

using core::ManifestEntry;

std::filesystem::path partial_file_path(const DownloadContext& ctx, const ManifestEntry& entry) {
    // The hash alone would give two entries of equal content the same partial file; the digest of
    // the name keeps them apart. Lower-casing makes spellings that differ only in ASCII case
    // agree.
    const std::string key = sha256_hex(ascii_lowercase(entry.name)).substr(0, 16);
    return ctx.parts_dir / (ascii_lowercase(entry.hash) + "-" + key + ".part");
}

Status remove_partial(const platform::Directory& parts, const std::filesystem::path& name) {
    auto st = parts.remove_file(name);
    if (!st && st.error().kind() == ErrorKind::NotFound) return {};
    return st;
}

std::size_t keep_staged_downloads(const DownloadContext& ctx, std::span<const ManifestEntry* const> entries) {
    const auto root = platform::file_info(ctx.staging_dir, platform::Follow::No);
    // Follow::No looks at the root itself: when it is a link, nothing below it is walked or moved.
    if (!root || !root->is_directory() || root->link || entries.empty()) return 0;
    auto parts = ctx.dirs->parts(ctx.parts_dir);
    if (!parts) return 0;
    std::unordered_map<std::string, const ManifestEntry*> wanted;
    wanted.reserve(entries.size());
    for (const ManifestEntry* e : entries) wanted.emplace(generic_path_to_utf8(e->path.native()), e);
    std::size_t kept = 0;
    // Directories still to visit, relative to the staging root. The empty path is the root itself,
    // so the children's paths have the form of the keys in `wanted`.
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
            // Only path, type and size are compared. A file of the right size with wrong bytes is
            // moved too, and is left to the download's check.
            if (!e.info.is_regular() || it == wanted.end() || e.info.size != it->second->size) continue;
            if (!dir) {
                // Opened at the first match, so a directory with nothing to keep costs only its
                // listing.
                auto opened = platform::Directory::open(dir_path);
                if (!opened) break;
                dir.emplace(std::move(*opened));
            }
            if (dir->rename(path_from_utf8(e.name), **parts, partial_file_path(ctx, *it->second).filename())) ++kept;
        }
    }
    return kept;
}

Result<DownloadDirs::Dir> DownloadDirs::parts(const std::filesystem::path& path) {
    MutexLock lock(mutex_);
    if (!parts_) {
        // Done under the lock, so that simultaneous first callers share one directory. A failure
        // leaves parts_ empty and the next call tries again.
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
        MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
    // Another thread may have opened the same directory while the lock was released; its handle is
    // then shared and this one is dropped.
    if (auto it = staging_.find(key); it != staging_.end()) return it->second;
    // Clearing drops only the map's references: a download that still holds a Dir keeps it open.
    // With 256 kept, the next new directory empties the map and becomes its only entry.
    if (staging_.size() >= kKeptOpen) staging_.clear();
    return staging_.emplace(key, std::make_shared<const platform::Directory>(std::move(dir))).first->second;
}


}  // namespace kestrum::transfer
