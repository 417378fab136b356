#pragma once
// The patcher log. Whoever logs is handed a sink: the launcher's writes "patcher.log"
// (core::kLogFileName) in the launcher directory; a test's keeps the entries. Logging never fails
// the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::config {

enum class LogLevel { Info, Warn, Error };

// "INFO", "WARN", "ERROR".
std::string_view log_level_name(LogLevel level);

// Receives log entries. write() may be called from any thread and never fails its caller.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;

protected:
    LogSink() = default;
    LogSink(const LogSink&) = default;
    LogSink& operator=(const LogSink&) = default;
};

// Appends each entry to "patcher.log" in the launcher directory, created with the directory when
// missing, as one line (format_log_line). Lines of concurrent entries never interleave; an entry
// that cannot be written is dropped. The log is bounded: once it holds `max_bytes`, it becomes
// "patcher.log.1" (replacing the one before) and a new one starts, so the newest sessions are
// always there for support.
class PatcherLog final : public LogSink {
public:
    static constexpr std::uint64_t kMaxBytes = 4 * 1024 * 1024;
    explicit PatcherLog(std::filesystem::path launcher_dir, std::uint64_t max_bytes = kMaxBytes)
        : launcher_dir_(std::move(launcher_dir)), max_bytes_(max_bytes) {}
    void write(LogLevel level, std::string_view message) override;

private:
    std::filesystem::path launcher_dir_;
    std::uint64_t max_bytes_;
};

// "patcher.log" in the launcher directory, resolved again for every entry; an entry without a
// directory is dropped, as every failed log write is.
class LauncherDirLog final : public LogSink {
public:
    explicit LauncherDirLog(std::function<Result<std::filesystem::path>()> launcher_dir)
        : launcher_dir_(std::move(launcher_dir)) {}
    void write(LogLevel level, std::string_view message) override;

private:
    std::function<Result<std::filesystem::path>()> launcher_dir_;
};

// The longest message a log line keeps; a longer one is cut and marked with its length.
inline constexpr std::size_t kMaxLogMessageBytes = 2048;

// "{seconds since 1970} [{LEVEL}] {message}\n" for a clock reading in 100-nanosecond units since
// 1601, with CR and LF in the message replaced by spaces and the message cut to
// kMaxLogMessageBytes.
std::string format_log_line(std::uint64_t ticks, LogLevel level, std::string_view message);

}  // namespace kestrum::config
