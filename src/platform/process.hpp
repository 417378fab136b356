#pragma once
// Processes: starting programs with separate arguments, and waiting for another process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kestrum::platform {

// Starts a program with the given arguments (not including the program itself), in a working
// directory, with this process's environment; does not wait for it. Errors are the operating
// system's (a missing or non-executable program among them).
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir);

// Another process, opened only to wait for its end.
class ProcessWaiter {
public:
    // nullopt when the process cannot be opened: it has ended already, or access is refused.
    static std::optional<ProcessWaiter> open(std::uint32_t pid);

    ProcessWaiter(ProcessWaiter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ProcessWaiter& operator=(ProcessWaiter&& other) noexcept;
    ProcessWaiter(const ProcessWaiter&) = delete;
    ProcessWaiter& operator=(const ProcessWaiter&) = delete;
    ~ProcessWaiter();

    // One wait of at most `timeout`: true when the process ended, false on time-out; a failed
    // wait is an error.
    Result<bool> wait(std::chrono::milliseconds timeout);

private:
    explicit ProcessWaiter(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kestrum::platform
