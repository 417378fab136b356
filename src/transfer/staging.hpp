#pragma once
// Where downloads lie on the disk: partial files in parts, finished ones in staging, and what an
// earlier session left there.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/error.hpp"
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
    Result<Dir> parts(const std::filesystem::path& path);
    // A directory below the staging root (created, with the root, when missing).
    Result<Dir> staging(const std::filesystem::path& root, const std::filesystem::path& rel);

private:
    // Enough for the directories of a large client; beyond it they are opened again.
    static constexpr std::size_t kKeptOpen = 256;
    std::mutex mutex_;
    Dir parts_, staging_root_;
    std::unordered_map<std::string, Dir> staging_;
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

// Hands what is staged to the disk while the downloads go on, so that the install's one flush
// finds little left to write: on a 286 MB tree of small files that flush took a fifth of the
// install. One flush at a time, on a thread of its own, each once another 32 MiB are staged.
// Where the system refuses (flushing a whole volume takes administrator rights on Windows), or
// any fails, no more are tried: the install's own flush says what is wrong.
class EarlyFlush {
public:
    explicit EarlyFlush(const std::filesystem::path& dir) : dir_(dir) {}
    ~EarlyFlush();
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

    // From one thread only.
    void staged(std::uint64_t bytes);

private:
    static constexpr std::uint64_t kEvery = 32 * 1024 * 1024;
    const std::filesystem::path& dir_;
    std::uint64_t pending_ = 0;
    std::atomic<bool> busy_{false}, given_up_{false};
    std::thread thread_;
};

}  // namespace kestrum::transfer
