/*
 * Connects the install transaction's file interface to the platform layer, one call to one call,
 * with errors passed back unchanged. Calls that take a Directory work on names below an open
 * handle, while the others resolve a full path. The order of renames and syncs is the caller's to
 * keep.
 */
#include "patcher/file_ops.hpp"

#include "platform/file_util.hpp"
#include "platform/fs.hpp"

namespace kestrum::patcher {

namespace {

using std::filesystem::path;
using platform::Directory;

// A journal holds one entry per changed file; far beyond this it cannot be ours.
constexpr std::uint64_t kMaxJournalBytes = 256ULL * 1024 * 1024;

class RealFileOps final : public FileOps {
public:
    Result<Directory> open_root(const path& p) override { return Directory::open(p); }
    Result<Directory> open_below(const Directory& base, const path& rel, platform::Create create) override {
        return base.open_below(rel, create);
    }
    Result<platform::FileInfo> info(const Directory& dir, const path& name) override { return dir.info(name); }
    Status rename(const Directory& from, const path& from_name, const Directory& to, const path& to_name) override {
        return from.rename(from_name, to, to_name);
    }
    Status remove_file(const Directory& dir, const path& name) override { return dir.remove_file(name); }
    Status sync(const Directory& dir) override { return dir.sync(); }
    Status sync_file(const Directory& dir, const path& name) override { return dir.sync_file(name); }
    Status sync_file_system(const path& p) override { return platform::sync_file_system(p); }

    // Here the caller chooses whether a link or its target is described; the overload on a
    // Directory offers no such choice.
    Result<platform::FileInfo> info(const path& p, platform::Follow follow) override {
        return platform::file_info(p, follow);
    }
    // The interface has no size parameter, so the journal's limit of 268'435'456 bytes is applied
    // here.
    Result<std::string> read_file(const path& p) override { return platform::read_file(p, kMaxJournalBytes); }
    Status write_json(const path& p, std::string_view json) override { return platform::write_json_text(p, json); }
    Status remove_file(const path& p) override { return platform::remove_file(p); }
    Status remove_tree(const path& p) override { return platform::remove_tree(p); }
};

}  // namespace

FileOps& real_file_ops() {
    // Built on the first call, which C++ makes safe between threads, and alive until the process
    // exits. It has no fields, so callers can share it without a lock.
    static RealFileOps ops;
    return ops;
}

}  // namespace kestrum::patcher
