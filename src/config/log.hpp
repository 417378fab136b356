#pragma once
// The patcher log. Whoever logs is handed a sink: the launcher's writes "patcher.log"
// (core::kLogFileName) in the launcher directory; a test's keeps the entries. Logging never fails
// the caller.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
// that cannot be written is dropped.
class PatcherLog final : public LogSink {
public:
    explicit PatcherLog(std::filesystem::path launcher_dir) : launcher_dir_(std::move(launcher_dir)) {}
    void write(LogLevel level, std::string_view message) override;

private:
    std::filesystem::path launcher_dir_;
};

// "{seconds since 1970} [{LEVEL}] {message}\n" for a clock reading in 100-nanosecond units since
// 1601, with CR and LF in the message replaced by spaces.
std::string format_log_line(std::uint64_t ticks, LogLevel level, std::string_view message);

}  // namespace kestrum::config
