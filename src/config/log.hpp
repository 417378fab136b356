#pragma once
// The patcher log: one line per entry in "patcher.log" in the launcher directory. Writing it never
// fails the caller.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::config {

enum class LogLevel { Info, Warn, Error };

inline constexpr const char* kLogFileName = "patcher.log";

// "{seconds} [{LEVEL}] {message}\n", with CR and LF in the message replaced by spaces.
// Safe from any thread; failures are swallowed.
void log_line(const std::filesystem::path& launcher_dir, LogLevel level, std::string_view message);

// The formatted line for a clock reading in 100-nanosecond units since 1601.
std::string format_log_line(std::uint64_t ticks, LogLevel level, std::string_view message);

}  // namespace kestrum::config
