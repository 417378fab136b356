#pragma once
// Processes: starting programs, listing the running ones, and waiting for another process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/handle.hpp"

namespace kestrum::platform {

// Starts a program with the given arguments (not including the program itself), in a working
// directory, with this process's environment; does not wait for it. A missing or non-executable
// program is the operating system's error.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir);

// One entry of a process snapshot.
struct ProcessEntry {
    std::uint32_t pid = 0;
    // The executable's file name; empty when the image cannot be read (access refused, a kernel
    // thread, a process that has ended).
    std::string exe_name;
    // The executable's full path, when it can be read.
    std::optional<std::filesystem::path> image_path;
};

// Every running process. Failing to take the snapshot at all is an error; a process that cannot be
// examined is listed without a name.
Result<std::vector<ProcessEntry>> list_processes();

// Splits a command line into arguments by the rule the Windows C runtime applies to its own
// command line: space and tab separate arguments outside double quotes; 2n backslashes before a
// quote give n backslashes and the quote opens or closes quoting; 2n + 1 backslashes before a
// quote give n backslashes and a literal quote; other backslashes are literal; inside quotes, ""
// gives a literal quote and quoting goes on (the runtime's rule since 2008).
std::vector<std::string> split_windows_command_line(std::string_view line);

// Opens an executable as the Windows shell's "open" verb would: `parameters` is one command line,
// split back into arguments by split_windows_command_line, and the program starts in `working_dir`
// without being waited for. Native programs start directly; a Windows executable runs under wine
// when wine is on PATH. The result follows the shell's convention: above 32 on success, otherwise
// the shell's error code (see process_linux.cpp for the mapping).
int shell_open(const std::filesystem::path& program, const std::string& parameters,
               const std::filesystem::path& working_dir);

// Another process, opened only to wait for its end.
class ProcessWaiter {
public:
    // nullopt when the process cannot be opened: it has ended already, or access is refused.
    static std::optional<ProcessWaiter> open(std::uint32_t pid);

    // One wait of at most `timeout`: true when the process ended, false on time-out; a failed
    // wait is an error.
    Result<bool> wait(std::chrono::milliseconds timeout);

private:
    explicit ProcessWaiter(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;
};

}  // namespace kestrum::platform
