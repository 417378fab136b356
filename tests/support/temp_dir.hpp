#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::test {

// A fresh directory under the system's temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// A file of the test data in tests/data ("ed25519/vectors.json", ...).
std::filesystem::path test_data(std::string_view rel);

}  // namespace kestrum::test
