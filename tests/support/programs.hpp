#pragma once
// Programs for tests that start processes: a shell script that records how it was started, and
// the helpers that wait for its records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Each run writes its working directory and arguments to launch-<pid>.txt in its working
// directory, then marks the record complete with launch-<pid>.done.
constexpr std::string_view kRecorder = R"sh(#!/bin/sh
out="launch-$$"
{
  printf 'cwd=%s\n' "$(pwd -P)"
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
} > "$out.txt"
: > "$out.done"
)sh";

struct Run {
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
        if (line.starts_with("cwd=")) run.cwd = line.substr(4);
        if (line.starts_with("arg=[") && line.ends_with("]")) run.args.emplace_back(line.substr(5, line.size() - 6));
        at = end + 1;
    }
    return run;
}

// Waits for `count` complete records in `dir`; fewer after the time-out fails the test.
inline std::vector<Run> wait_for_runs(const fs::path& dir, std::size_t count) {
    EXPECT_TRUE(eventually([&] { return done_markers(dir).size() >= count; })) << "runs did not report in " << dir;
    std::vector<Run> runs;
    for (const auto& marker : done_markers(dir)) {
        auto record = marker;
        runs.push_back(parse_run(read_file(record.replace_extension(".txt"))));
    }
    return runs;
}

// Reaps the recorder runs once they have ended, so none is left as a zombie.
inline void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Puts an environment variable back as it was.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvGuard() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace kestrum::test
