#pragma once
// The eight commands the page invokes, and the patch task that start_patch runs.
#include <cstdint>
#include <filesystem>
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

// What the commands reach beyond the shell and the launcher context: starting the client, the
// server's status, the patch session. Every method does the real thing; a test derives and
// overrides only what it pretends (a launch, a status, a session).
class CommandEnv {
public:
    CommandEnv() = default;
    CommandEnv(const CommandEnv&) = delete;
    CommandEnv& operator=(const CommandEnv&) = delete;
    virtual ~CommandEnv() = default;

    // Starts the game (count instances) or its settings program. Called on the UI thread.
    virtual Status launch_client(const config::PatcherConfig& config, const std::filesystem::path& launcher_dir,
                                 LaunchTarget target, int count, config::LogSink& log);
    // The server's status, or none when the configuration has no status URL. Called on the task pool.
    virtual Result<std::optional<status::ServerStatus>> request_status(const config::PatcherConfig& config);
    // One patch session with its own HTTP client. Called on the task pool, once per start_patch.
    virtual patcher::SessionStep session_step(bool force_verify);
};

// The launcher's, for every registration that has no other.
CommandEnv& real_command_env();

// Forwards every call to another environment, so that a test can change one method of an
// environment it already has. The target is taken by address, never null, and must outlive the
// wrapper.
class CommandEnvWrapper : public CommandEnv {
public:
    explicit CommandEnvWrapper(CommandEnv* target) : target_(*target) {}

    CommandEnv& target() const { return target_; }

    Status launch_client(const config::PatcherConfig& config, const std::filesystem::path& launcher_dir,
                         LaunchTarget target, int count, config::LogSink& log) override {
        return target_.launch_client(config, launcher_dir, target, count, log);
    }
    Result<std::optional<status::ServerStatus>> request_status(const config::PatcherConfig& config) override {
        return target_.request_status(config);
    }
    patcher::SessionStep session_step(bool force_verify) override { return target_.session_step(force_verify); }

private:
    CommandEnv& target_;
};

// Registers the commands on the router. The state, the pool, the context and the environment must
// outlive every command and task.
void register_commands(shell::CommandRouter& router, shell::Shell& shell, std::shared_ptr<RuntimeState> state,
                       TaskPool& pool, const config::LauncherContext& context,
                       CommandEnv& env = real_command_env());

// The client's language as the page gets it: "ro" whenever the configuration, the launcher
// directory or the client directory cannot be had.
std::string client_language(const config::PatcherConfig& config, const config::LauncherContext& context);
std::string client_language(const config::LauncherContext& context);

// The reply shapes, as the page reads them.
std::string ui_config_json(const config::PatcherConfig& config, std::string_view language);
std::string status_json(const std::optional<status::ServerStatus>& status);

}  // namespace kestrum::lib
