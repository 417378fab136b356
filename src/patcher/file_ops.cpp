#include "patcher/file_ops.hpp"

#include "platform/file_util.hpp"
#include "platform/fs.hpp"

namespace kestrum::patcher {

namespace {

// A journal holds one entry per changed file; far beyond this it cannot be ours.
constexpr std::uint64_t kMaxJournalBytes = 256ULL * 1024 * 1024;

class RealFileOps final : public FileOps {
public:
    Result<platform::FileInfo> info(const std::filesystem::path& path, platform::Follow follow) override {
        return platform::file_info(path, follow);
    }
    Result<std::string> read_file(const std::filesystem::path& path) override {
        return platform::read_file(path, kMaxJournalBytes);
    }
    Status write_json(const std::filesystem::path& path, std::string_view json) override {
        return platform::write_json_text(path, json);
    }
    Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return platform::replace_file(from, to);
    }
    Status remove_file(const std::filesystem::path& path) override { return platform::remove_file(path); }
    Status remove_tree(const std::filesystem::path& path) override { return platform::remove_tree(path); }
    Status create_directories(const std::filesystem::path& path) override {
        return platform::create_directory_tree(path);
    }
};

}  // namespace

FileOps& real_file_ops() {
    static RealFileOps ops;
    return ops;
}

}  // namespace kestrum::patcher
