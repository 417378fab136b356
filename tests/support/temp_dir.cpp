/*
 * Gives tests a scratch directory of their own and whole-file reads and writes that throw when
 * they fail. It also finds files by the folder of the running executable, so the working directory
 * a test starts in does not matter. test_data builds on beside_test_program, which looks that
 * folder up once per process and keeps it.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/path_text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace kestrum::test {

TempDir::TempDir() {
    static std::mt19937_64 rng{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("kestrum-test-" + std::to_string(rng() % 1000000000000ULL));
        std::error_code ec;
        // create_directory returns false for a name that already exists, which leads to another
        // draw. Only a directory made by this very call is kept, so the destructor never removes
        // one that was there before.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory in " + path_to_utf8(base));
}

// The platform's removal never walks through a link that a test left inside.
TempDir::~TempDir() { (void)platform::remove_tree(path_); }

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path_to_utf8(path));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path_to_utf8(path));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path test_data(std::string_view rel) {
    return path_from_utf8(beside_test_program("data")) / path_from_utf8(rel);
}

std::string beside_test_program(std::string_view rel) {
    static const std::filesystem::path dir = [] {
        auto exe = platform::current_exe();
        if (!exe) throw std::runtime_error("cannot find the test program: " + exe.error().chain());
        return exe->parent_path();
    }();
    return path_to_utf8((dir / path_from_utf8(rel)).lexically_normal());
}

}  // namespace kestrum::test
