#pragma once
// The eight commands the page invokes, and the patch task that start_patch runs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/context.hpp"
#include "config/log.hpp"
#include "lib/runtime.hpp"
#include "lib/task_pool.hpp"
#include "core/progress.hpp"
#include "lib/launch.hpp"
#include "patcher/patch_task.hpp"
#include "patcher/session.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"
#include "status/status.hpp"

namespace kestrum::lib {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kProgressEvent = "patch-progress";

inline constexpr std::string_view kNotReady = "The client is not ready yet.";
inline constexpr std::string_view kBadInstanceCount = "Only one or two client instances may be launched.";
inline constexpr std::string_view kUnknownLinkTarget = "Unknown link target.";
inline constexpr std::string_view kUnknownNewsLink = "Unknown news link.";
inline constexpr std::string_view kCannotOpenUrl = "Windows could not open the requested URL";
inline constexpr std::string_view kDefaultCloseQuestion = "Are you sure you want to exit?";
inline constexpr std::string_view kDefaultCloseCaption = "Launcher";
inline constexpr std::string_view kUnknownWindowAction = "Unknown window action.";
// Questions of this many bytes or more are replaced by the default question.
inline constexpr std::size_t kMaxQuestionBytes = 200;

// What the commands reach beyond the shell and the launcher context; each member has the
// launcher's real operation as its default, and tests replace them.
struct CommandEnv {
    std::function<Status(const config::PatcherConfig&, const std::filesystem::path&, LaunchTarget, int,
                         config::LogSink&)>
        launch_client = [](const config::PatcherConfig& c, const std::filesystem::path& d, LaunchTarget t, int n,
                           config::LogSink& log) { return lib::launch_client(c, d, t, n, log); };
    std::function<Result<std::optional<status::ServerStatus>>(const config::PatcherConfig&)> request_status =
        [](const config::PatcherConfig& c) { return status::request_status(c); };
    // Builds the HTTP client and runs one session; the default runs the real one.
    std::function<patcher::SessionStep(bool force_verify)> session_step;
};

// Registers the commands on the router. The state, the pool and the context must outlive every
// command and task.
void register_commands(shell::CommandRouter& router, shell::Shell& shell, std::shared_ptr<RuntimeState> state,
                       TaskPool& pool, const config::LauncherContext& context, CommandEnv env = {});

// The client's language as the page gets it: "ro" whenever the configuration, the launcher
// directory or the client directory cannot be had.
std::string client_language(const config::PatcherConfig& config, const config::LauncherContext& context);
std::string client_language(const config::LauncherContext& context);

// The reply shapes, as the page reads them.
std::string ui_config_json(const config::PatcherConfig& config, std::string_view language);
std::string status_json(const std::optional<status::ServerStatus>& status);

}  // namespace kestrum::lib
