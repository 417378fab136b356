#pragma once
// The narrow set of file operations through which the install transaction and its recovery
// reach the disk, so that a test can fail any single operation or end the process right after it.
// Work inside the client, staging and backup trees goes through directories opened without
// following links (platform::Directory); only the transaction's own files in the internal
// directory are reached by path.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs.hpp"

namespace kestrum::patcher {

class FileOps {
public:
    virtual ~FileOps() = default;

    // The root of a tree (its last segment must not be a link).
    virtual Result<platform::Directory> open_root(const std::filesystem::path& path) = 0;
    // A directory below an open one; with Create::Yes missing directories are made, which counts
    // as a change.
    virtual Result<platform::Directory> open_below(const platform::Directory& base, const std::filesystem::path& rel,
                                                   platform::Create create) = 0;
    virtual Result<platform::FileInfo> info(const platform::Directory& dir, const std::filesystem::path& name) = 0;
    // Renames a file over its destination; durable once both directories are synced.
    virtual Status rename(const platform::Directory& from, const std::filesystem::path& from_name,
                          const platform::Directory& to, const std::filesystem::path& to_name) = 0;
    virtual Status remove_file(const platform::Directory& dir, const std::filesystem::path& name) = 0;
    virtual Status sync(const platform::Directory& dir) = 0;
    // Makes a file's content durable.
    virtual Status sync_file(const platform::Directory& dir, const std::filesystem::path& name) = 0;
    // Makes every file already written on the file system of `path` durable; ErrorKind::Unsupported
    // where the system does not let this process do that.
    virtual Status sync_file_system(const std::filesystem::path& path) = 0;

    virtual Result<platform::FileInfo> info(const std::filesystem::path& path, platform::Follow follow) = 0;
    virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
    // Writes a JSON document through write_json_file.
    virtual Status write_json(const std::filesystem::path& path, std::string_view json) = 0;
    virtual Status remove_file(const std::filesystem::path& path) = 0;
    virtual Status remove_tree(const std::filesystem::path& path) = 0;
};

// The operating system's file operations.
FileOps& real_file_ops();

}  // namespace kestrum::patcher
