#pragma once
// One patch session: from whatever state the client directory is in to exactly the state that the
// patch server's signed manifest describes, or one error.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/log.hpp"
#include "patcher/session_env.hpp"
#include "core/progress.hpp"
#include "selfupdate/self_update.hpp"
#include "transfer/patch_tree.hpp"

namespace kestrum::patcher {

struct SessionResult {
    // The updater was started: the launcher must exit now.
    bool exit_for_update = false;
};

// What the player chose and what the launcher knows about itself; what the session asks of the
// operating system is its SessionEnv.
struct SessionOptions {
    bool force_verify = false;
    // The launcher executable's file name in lower case, protected from the manifest; nullopt
    // when it cannot be determined.
    std::optional<std::string> launcher_exe_name;
    // The launcher the self-update replaces; nullopt: this running program.
    std::optional<selfupdate::RunningLauncher> running;
};

// The running executable's file name in lower case, as the protected-path rule wants it.
std::optional<std::string> own_executable_name();

// Logs its steps to `log`; a failure is only returned (the patch task logs it, patch_task.hpp).
Result<SessionResult> run_patch_session(const core::EventEmitter& emit, const config::PatcherConfig& config,
                                        const std::filesystem::path& launcher_dir,
                                        const std::shared_ptr<transfer::HttpClient>& client, config::LogSink& log,
                                        const SessionOptions& options, SessionEnv& env);

// The event that follows a failed session.
core::PatchProgress error_event(const std::string& chain);

}  // namespace kestrum::patcher
