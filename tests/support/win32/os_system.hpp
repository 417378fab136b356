#pragma once
// What the tests need of Windows alone (support/os.hpp brings it in).
#include <filesystem>

namespace kestrum::test {

// A junction at `at` (made as an empty directory) to the directory `target`, in the layout the
// system's own tools write; false when the file system refused it (wine has none).
bool make_junction(const std::filesystem::path& target, const std::filesystem::path& at);

}  // namespace kestrum::test
