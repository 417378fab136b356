#pragma once
// What the tests need of the operating system beyond the platform seam, the same on every system:
// programs run to their end or left running, environment variables, file times, links, another
// file system, and whether the tests run under wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_text.hpp"

namespace kestrum::test {

namespace fs = std::filesystem;

// A program run to its end: its exit status (-1 when it did not exit normally) and its output.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with separate arguments (UTF-8; quoted for Windows as its C runtime splits them),
// its output captured through files in `scratch`, in `cwd` (empty: this process's).
ProgramRun run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& scratch,
                       const fs::path& cwd = {});

// The text a program writes for `text` through the C runtime, whose text mode on Windows writes
// "\r\n" for each "\n".
std::string output_text(std::string_view text);

// A program started and left running, in `cwd` (empty: this process's); waited for on destruction.
class Child {
public:
    Child(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const { return pid_; }
    // Waits for the end; the exit status, -1 when it did not exit normally.
    int wait();

private:
    std::uint32_t pid_ = 0;
    std::intptr_t handle_ = -1;  // the process handle on Windows
    bool waited_ = false;
    int status_ = -1;
};

// Ends a process at once, as a crash or the task manager would.
void kill_process(std::uint32_t pid);

// The id of a process that has ended.
std::uint32_t ended_pid();

// Waits until the process has ended (at once when it has already), for a process started by
// others; false when it still runs after the time-out. Windows keeps a running program's file and
// working directory from being removed.
bool wait_until_ended(std::uint32_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until no running process has this executable as its image; false after the time-out.
bool wait_until_not_running(const fs::path& exe, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets (a value) or removes (nullopt) an environment variable of this process, as UTF-8.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Puts an environment variable back as it was.
class EnvGuard {
public:
    explicit EnvGuard(std::string name);
    EnvGuard(std::string name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Sets a file's last-write time to `seconds` and `nanoseconds` after 1970 (Windows keeps 100 ns).
void set_modified_time(const fs::path& path, std::int64_t seconds, long nanoseconds);

// True when the tests run under wine, which has no symbolic links or junctions.
bool running_under_wine();

// Makes `link` a symbolic link to `target`: a directory link when `target` is a directory, a file
// link otherwise (a missing target too). On Windows without the right to make a directory link, a
// junction. False when the system made neither.
bool make_link(const fs::path& target, const fs::path& link);

// A fresh directory that a file in `from` cannot be renamed into, as it lies on another file
// system (Linux: /dev/shm; Windows: another drive, and under wine the host's /dev/shm); nullopt
// when the system offers none. The caller removes it.
std::optional<fs::path> directory_on_another_file_system(const fs::path& from);

// A scratch directory for crash tests, where flushing costs nothing when the system has one.
fs::path fast_scratch_root();

}  // namespace kestrum::test

// This system's own (support/linux or support/win32, chosen by the build's include path).
#include "os_system.hpp"

// Makes a link for a test that needs one, or ends the test: skipped under wine, which has none,
// failed on a system that should make it.
#define KS_LINK_OR_SKIP(target, link)                                                          \
    do {                                                                                       \
        if (!::kestrum::test::make_link(target, link)) {                                       \
            if (::kestrum::test::running_under_wine())                                         \
                GTEST_SKIP() << "wine has no symbolic links or junctions";                     \
            FAIL() << "cannot make the link " << ::kestrum::path_to_utf8(link);                \
        }                                                                                      \
    } while (false)
