#include "config/log.hpp"

#include <mutex>

#include "common/text.hpp"
#include "core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace kestrum::config {

namespace {
// One for the process: two sinks for the same directory must not interleave either.
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

std::string format_log_line(std::uint64_t ticks, LogLevel level, std::string_view message) {
    // A reading before 1970 gives 0, because the unsigned subtraction would wrap; 25,000,000 ticks
    // past the epoch give 2.
    const std::uint64_t seconds = ticks < platform::kUnixEpochTicks ? 0 : (ticks - platform::kUnixEpochTicks) / 10'000'000;
    std::string line = std::to_string(seconds);
    line += " [";
    line += log_level_name(level);
    line += "] ";
    const std::size_t at = line.size();
    line += excerpt(message, kMaxLogMessageBytes);
    for (std::size_t i = at; i < line.size(); ++i) {
        if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
    }
    line += '\n';
    return line;
}

void PatcherLog::write(LogLevel level, std::string_view message) {
    const std::lock_guard lock(log_mutex());
    (void)platform::create_directory_tree(launcher_dir_);
    const std::string line = format_log_line(platform::precise_time(), level, message);
    const auto path = launcher_dir_ / core::kLogFileName;
    if (const auto info = platform::file_info(path, platform::Follow::No);
        info && info->is_regular() && info->size + line.size() > max_bytes_) {
        auto previous = path;
        previous += ".1";
        // Whatever is in the way of the roll-over (a directory under the old log's name), the bound
        // holds: the entries so far go instead, and nothing is written while even that fails.
        const auto in_way = platform::file_info(previous, platform::Follow::No);
        const bool rolled = in_way && (!in_way->exists || in_way->is_regular()) && platform::replace_file(path, previous);
        if (!rolled && !platform::remove_file(path)) return;
    }
    auto file = platform::File::open(path, platform::File::Mode::Append);
    if (!file) return;
    // A log with a second name is someone else's file (a hard link planted in the launcher's
    // folder): it is left to them, and the log starts again under its own name.
    if (const auto names = file->link_count(); !names || *names != 1) {
        // Closed first: Windows removes a name only once no handle holds it.
        (void)file->close();
        file = platform::File::open(path, platform::File::Mode::Truncate);
        if (!file) return;
    }
    (void)file->write_all(line);
}

void LauncherDirLog::write(LogLevel level, std::string_view message) {
    if (auto dir = launcher_dir_()) PatcherLog(*dir).write(level, message);
}

}  // namespace kestrum::config
