#pragma once
// What each system's part of support/os supplies to the part they share.
#include <filesystem>
#include <vector>

namespace kestrum::test {

// Directories on this system that may lie on another file system than `from`, best first.
std::vector<std::filesystem::path> other_file_system_candidates(const std::filesystem::path& from);

}  // namespace kestrum::test
