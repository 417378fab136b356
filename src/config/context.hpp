#pragma once
// The launcher context: how the commands, the patch task and the program's start reach the
// configuration, the launcher directory and the log. Each program builds one in its main and hands
// it down, so that all of them see the same configuration source and directory; tests build their
// own.
#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/log.hpp"

namespace kestrum::config {

struct LauncherContext {
    // Read and validated again at every call: a failure is reported by whoever needed it.
    std::function<Result<PatcherConfig>()> load_config;
    std::function<Result<std::filesystem::path>()> launcher_dir;
    // Never null; may be written from any thread.
    std::shared_ptr<LogSink> log;
};

// A context that logs to "patcher.log" in its own launcher directory (LauncherDirLog).
LauncherContext launcher_context(std::function<Result<PatcherConfig>()> load_config,
                                 std::function<Result<std::filesystem::path>()> launcher_dir);

// The installed launcher's: the embedded configuration and resolve_launcher_dir. The first
// failure of the embedded configuration is written to the log with its whole chain (the page shows
// only the outermost message, and may never start the session that would log it).
LauncherContext launcher_context();

// `load`, whose first failure of the process is written to `log` as an ERROR line.
std::function<Result<PatcherConfig>()> logging_first_failure(std::function<Result<PatcherConfig>()> load,
                                                             std::shared_ptr<LogSink> log);

}  // namespace kestrum::config
