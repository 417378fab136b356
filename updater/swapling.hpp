#pragma once
// The self-updater: swaps a downloaded launcher executable in for the running one once that has
// exited, then starts the new one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::updater {

// Where the old executable waits during the swap: its extension becomes "exe.old"
// ("Kestrum.exe" -> "Kestrum.exe.old", "launcher" -> "launcher.exe.old", "a.bin" -> "a.exe.old").
std::filesystem::path backup_path(const std::filesystem::path& current);

// The working directory for the restarted launcher: the executable's parent, "." for a bare file
// name, an error for a path with no parent at all.
Result<std::filesystem::path> restart_directory(const std::filesystem::path& current);

// "swapling.log" beside the running executable, or in the working directory when that is unknown.
std::filesystem::path default_log_path();

// What the launcher asks for: "--pid N --current PATH --new PATH --sha256 DIGEST [--version V]" in
// any order; a repeated option keeps its last value. The version is only written to the log.
struct SwapRequest {
    std::uint32_t pid = 0;
    std::filesystem::path current;
    std::filesystem::path replacement;
    std::string sha256;
    std::string version;
};

// Reads and checks a command line before anything is touched. `cwd` resolves relative paths when
// telling whether the replacement is the executable itself or its backup.
Result<SwapRequest> parse_command_line(std::span<const std::string> args, const std::filesystem::path& cwd);

// Where swapling leaves word of a new launcher it could not put in place (common/handover.hpp).
std::filesystem::path failure_note_path(const std::filesystem::path& replacement);
void write_failure_note(const std::filesystem::path& replacement, std::string_view sha256, const Error& error);

// Called after each step of the swap that changes a file, by name; tests end the process there.
struct SwapHooks {
    std::function<void(std::string_view)> after_step;
    void step(std::string_view name) const {
        if (after_step) after_step(name);
    }
};

// Performs the whole update for a command line (without the program name). Waits at most
// `wait_timeout` for the old process. The log then holds one line: the error chain, or which
// launcher was swapped in. A new launcher that is not a program of this system is removed and
// never swapped in. Once the old process has ended, every failure before the new launcher is in
// place (a digest that differs, a backup that cannot be made, a failed rename) starts the old one
// again, with the failure note beside the download.
Status run(std::span<const std::string> args, const std::filesystem::path& log_path,
           std::chrono::milliseconds wait_timeout, const SwapHooks& hooks = {});

}  // namespace kestrum::updater
