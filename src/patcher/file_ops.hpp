#pragma once
// The narrow set of file operations through which the install transaction and its recovery
// reach the disk, so that a test can fail any single operation or end the process right after it.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs.hpp"

namespace kestrum::patcher {

class FileOps {
public:
    virtual ~FileOps() = default;

    virtual Result<platform::FileInfo> info(const std::filesystem::path& path, platform::Follow follow) = 0;
    virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
    // Writes a JSON document through write_json_file.
    virtual Status write_json(const std::filesystem::path& path, std::string_view json) = 0;
    // Renames a file over its destination, durably; errors are the operating system's.
    virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual Status remove_file(const std::filesystem::path& path) = 0;
    virtual Status remove_tree(const std::filesystem::path& path) = 0;
    virtual Status create_directories(const std::filesystem::path& path) = 0;
};

// The operating system's file operations.
FileOps& real_file_ops();

}  // namespace kestrum::patcher
