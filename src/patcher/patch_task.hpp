#pragma once
// The patch task around one session, shared by the launcher's start_patch and by patch-client:
// resolve the launcher directory, load the configuration, build the HTTP client, run the session,
// and on any failure log the whole chain at ERROR and emit the "error" event.
#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/context.hpp"
#include "config/log.hpp"
#include "core/progress.hpp"
#include "patcher/session.hpp"

namespace kestrum::patcher {

using SessionStep = std::function<Result<SessionResult>(const core::EventEmitter&, const config::PatcherConfig&,
                                                        const std::filesystem::path& launcher_dir, config::LogSink&)>;

struct PatchTask {
    // Builds the HTTP client and runs the session (see session_step).
    SessionStep run_session;
    // Runs first when the task fails, before the log line and the error event.
    std::function<void()> on_failure;
};

// The real session step, with options made from the loaded configuration.
SessionStep session_step(std::function<SessionOptions(const config::PatcherConfig&, const std::filesystem::path&)>
                             make_options);

// Runs the task to its finish in the context's launcher directory, with its configuration, logging
// to its log. On success the session has emitted its own "ready" event; the caller decides what
// follows (exit for the update, readiness). On failure the error is returned after on_failure, the
// ERROR line and the error event.
Result<SessionResult> run_patch_task(const core::EventEmitter& emit, const config::LauncherContext& context,
                                     const PatchTask& task);

}  // namespace kestrum::patcher
