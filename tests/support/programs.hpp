#pragma once
// Programs for tests that start processes: copies of the recorder program (support/recorder.cpp)
// under the names the code under test starts, and the helpers that wait for its records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/path_text.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::test {

namespace fs = std::filesystem;

// Polls until the predicate holds; false when it still does not after the time-out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline void write_program(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0755)) {
    write_file(path, content);
    fs::permissions(path, perms);
}

// A copy of a built program at `at`, its directories created.
inline void copy_program(const fs::path& program, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(program, at, fs::copy_options::overwrite_existing);
}

// One start of the recorder: its own executable, its working directory and its arguments.
struct Run {
    std::uint32_t pid = 0;
    fs::path exe;
    fs::path cwd;
    std::vector<std::string> args;
};

inline std::vector<fs::path> done_markers(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".done") out.push_back(e.path());
    }
    return out;
}

inline Run parse_run(const std::string& text) {
    Run run;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(at, end - at);
        if (line.starts_with("exe=")) run.exe = path_from_utf8(line.substr(4));
        if (line.starts_with("cwd=")) run.cwd = path_from_utf8(line.substr(4));
        if (line.starts_with("arg=[") && line.ends_with("]")) run.args.emplace_back(line.substr(5, line.size() - 6));
        at = end + 1;
    }
    return run;
}

// Waits for `count` complete records in `dir`, and for the runs that wrote them to end (Windows
// removes neither a running program nor its working directory); fewer after the time-out fails
// the test.
inline std::vector<Run> wait_for_runs(const fs::path& dir, std::size_t count) {
    EXPECT_TRUE(eventually([&] { return done_markers(dir).size() >= count; }, std::chrono::seconds(20)))
        << "runs did not report in " << path_to_utf8(dir);
    std::vector<Run> runs;
    for (const auto& marker : done_markers(dir)) {
        auto record = marker;
        Run run = parse_run(read_file(record.replace_extension(".txt")));
        run.pid = static_cast<std::uint32_t>(std::stoul(path_to_utf8(marker.stem()).substr(sizeof "launch-" - 1)));
        EXPECT_TRUE(wait_until_ended(run.pid)) << "run " << run.pid << " did not end";
        runs.push_back(std::move(run));
    }
    return runs;
}

// The one run recorded in `dir`, once it has ended: the updater a self-update hands over to, say.
inline Run single_run(const fs::path& dir) {
    const auto runs = wait_for_runs(dir, 1);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? Run{} : runs.front();
}

}  // namespace kestrum::test
