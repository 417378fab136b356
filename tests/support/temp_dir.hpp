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
// A file of the test data in tests/data ("ed25519/vectors.json", ...), which the build copies
// beside the test programs.
std::filesystem::path test_data(std::string_view rel);
// A file the build puts at `rel` from the running test program's own folder (a program the tests
// start, the test data), as UTF-8: the tests find nothing through the paths of the checkout they
// were built in, so that a copy of the build runs them from any folder.
std::string beside_test_program(std::string_view rel);

}  // namespace kestrum::test
