#pragma once
// Where downloads lie on the disk: partial files in parts, finished ones in staging, and what an
// earlier session left there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "core/manifest.hpp"
#include "platform/fs.hpp"

namespace kestrum::transfer {

struct DownloadContext;

// The directories downloads write in, each opened once per session without following links and
// shared by every download: a file costs no path walk beyond its own name. Safe to share between
// threads.
class DownloadDirs {
public:
    using Dir = std::shared_ptr<const platform::Directory>;
    // The partial downloads' directory, created when missing.
    Result<Dir> parts(const std::filesystem::path& path) KS_EXCLUDES(mutex_);
    // A directory below the staging root (created, with the root, when missing).
    Result<Dir> staging(const std::filesystem::path& root, const std::filesystem::path& rel) KS_EXCLUDES(mutex_);

private:
    // Enough for the directories of a large client; beyond it they are opened again.
    static constexpr std::size_t kKeptOpen = 256;
    Mutex mutex_;
    Dir parts_ KS_GUARDED_BY(mutex_);
    Dir staging_root_ KS_GUARDED_BY(mutex_);
    std::unordered_map<std::string, Dir> staging_ KS_GUARDED_BY(mutex_);
};

// "{hash in lower case}-{first 16 hex digits of SHA-256 of the lower-cased name}.part" in parts.
std::filesystem::path partial_file_path(const DownloadContext& ctx, const core::ManifestEntry& entry);

// A download's name in parts, worked out when first needed: a small file that comes whole in one
// response never needs one. A file's steps run one after another, so no two threads ask at once.
class PartName {
public:
    PartName(const DownloadContext& ctx, const core::ManifestEntry& entry) : ctx_(ctx), entry_(entry) {}
    const std::filesystem::path& path() const {
        if (path_.empty()) {
            path_ = partial_file_path(ctx_, entry_);
            name_ = path_.filename();
        }
        return path_;
    }
    const std::filesystem::path& name() const {
        path();
        return name_;
    }

private:
    const DownloadContext& ctx_;
    const core::ManifestEntry& entry_;
    mutable std::filesystem::path path_, name_;
};

// Removes a partial file; only a failure to remove it is an error.
Status remove_partial(const platform::Directory& parts, const std::filesystem::path& name);

// Downloads that an earlier session left in staging (it ended before installing them, or a crash
// undid its install) go back to parts under their content names, where the downloads find them
// and check them again: those at the path and of the size of one of `entries`. The rest stays for
// the session to remove. Returns how many were kept; one that cannot be moved is downloaded again.
std::size_t keep_staged_downloads(const DownloadContext& ctx, std::span<const core::ManifestEntry* const> entries);

}  // namespace kestrum::transfer
