#pragma once
// The self-updater: swaps a downloaded launcher executable in for the running one once that has
// exited, then starts the new one.
#include <chrono>
#include <filesystem>
#include <span>
#include <string>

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

// Performs the whole update for a command line (without the program name). Waits at most
// `wait_timeout` for the old process. On failure the error chain replaces the log's content;
// after success the log is left alone.
Status run(std::span<const std::string> args, const std::filesystem::path& log_path,
           std::chrono::milliseconds wait_timeout);

}  // namespace kestrum::updater
