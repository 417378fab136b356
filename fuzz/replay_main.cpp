// Runs a fuzz target's entry point on given inputs, for the normal build and CTest: every file of
// the directories and files named, in name order; with --deep N also on N '[' and on N '{"a":',
// nesting far deeper than the reader allows, too large to commit. A broken property aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    // A copy of exactly the input's size, so that reading past its end is caught under ASan.
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    std::size_t deep = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--deep" && i + 1 < argc) {
            deep = std::strtoull(argv[++i], nullptr, 10);
            continue;
        }
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "no such input: %s\n", arg.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty() && deep == 0) {
        std::fprintf(stderr, "usage: %s [--deep N] FILE_OR_DIR...\n", argv[0]);
        return 2;
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        run(input);
    }
    if (deep != 0) {
        run(std::string(deep, '['));
        run(repeat("{\"a\":", deep));
    }
    std::printf("%zu inputs replayed%s\n", files.size() + (deep != 0 ? 2 : 0), deep != 0 ? " (2 deeply nested)" : "");
    return 0;
}
