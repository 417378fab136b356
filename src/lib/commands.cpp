/*
 * Binds the page's command names to handlers that read the configuration, fetch the server status,
 * patch and start the client, open links and control the window. The handlers share one Commands
 * object, and RuntimeState carries what one command leaves for another: a successful patch allows
 * launching, and a fetched status supplies the news links. Slow work runs on the task pool;
 * get_status replies from there, while start_patch replies at once and its outcome arrives as
 * progress events. Status requests, client launches and patch sessions go through the CommandEnv
 * the caller passes in.
 */
#include "lib/commands.hpp"
#include "lib/command_args.hpp"

#include <tuple>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/dirs.hpp"

namespace kestrum::lib {

namespace {

using config::LogLevel;
using core::PatchProgress;
using shell::Reply;

// What get_ui_config sends. Only members listed in json_fields reach the page, so a new one needs
// an entry there too.
struct UiConfig {
    std::string server_name;
    std::string launcher_name;
    std::uint32_t auto_launch_seconds = 0;
    bool close_after_launch = false;
    bool preview_mode = false;
    std::string language;
    std::string launcher_version;

    static constexpr auto json_fields() {
        using U = UiConfig;
        return std::tuple{json::req("serverName", &U::server_name),
                          json::req("launcherName", &U::launcher_name),
                          json::req("autoLaunchSeconds", &U::auto_launch_seconds),
                          json::req("closeAfterLaunch", &U::close_after_launch),
                          json::req("previewMode", &U::preview_mode),
                          json::req("language", &U::language),
                          json::req("launcherVersion", &U::launcher_version)};
    }
};

// JSON text, used as the reply of commands that have no result and for an absent status.
constexpr const char* kNull = "null";



// Everything the commands and their tasks share; owned jointly by the registered handlers.
struct Commands {
    // Shell, pool, context and env are only referenced and must outlive the handlers. Posted tasks
    // capture a bare `this`, so the handlers that own this object must in turn outlive any task
    // still queued or running.
    shell::Shell& shell;
    std::shared_ptr<RuntimeState> state;
    TaskPool& pool;
    const config::LauncherContext& context;
    CommandEnv& env;

    void get_ui_config(const Reply& reply) {
        auto config = context.load_config();
        if (!config) return reply.error(config.error().message());
        reply.ok(ui_config_json(*config, client_language(*config, context)));
    }

    // Takes the reply by value, because it is answered from the pool after this call has returned.
    void get_status(Reply reply) {
        pool.post([this, reply = std::move(reply)] {
            // The inner lambda gives KS_TRY_ASSIGN something to return from; a failed load then
            // still reaches the reply below.
            auto result = [&]() -> Result<std::optional<status::ServerStatus>> {
                KS_TRY_ASSIGN(const auto config, context.load_config());
                return env.request_status(config);
            }();
            if (!result) {
                // A failed request is logged and answered with null, not an error. last_status
                // keeps its earlier value, so news links already shown still resolve.
                context.log->write(LogLevel::Warn, std::string(status::kIgnoredPrefix) + result.error().chain());
                return reply.ok(kNull);
            }
            {
                // Stored before the reply goes out, so an open_link that follows the reply finds
                // the news it refers to.
                std::lock_guard lock(state->status_mutex);
                state->last_status = *result;
            }
            reply.ok(status_json(*result));
        });
    }

    void start_patch(const StartPatchArgs& args, const Reply& reply) {
        // exchange lets exactly one caller through. A second request during a patch gets the same
        // null reply, starts nothing, and its force_verify has no effect.
        if (state->patch_running.exchange(true)) return reply.ok(kNull);
        // Cleared before the task is queued, so launches are refused even while it waits for a
        // thread.
        state->client_ready.store(false);
        pool.post([this, force = args.force_verify] { patch_task(force); });
        reply.ok(kNull);
    }

    // Runs on a pool thread; the patch_running flag set by start_patch keeps it to one at a time.
    void patch_task(bool force_verify) {
        const core::EventEmitter emit = [this](const PatchProgress& p) {
            shell.emit(kProgressEvent, json::to_json(p));
        };
        patcher::PatchTask task;
        task.run_session = env.session_step(force_verify);
        // Readiness falls before the failure is told, so a launch never sees a stale "ready".
        task.on_failure = [this] { state->client_ready.store(false); };
        auto result = patcher::run_patch_task(emit, context, task);
        if (result) {
            // The updater takes over from here; nothing below runs.
            if (result->exit_for_update) shell.exit_process(0);
            // The window may already be closed, hence the test.
            if (auto w = shell.window(kMainWindow)) w->request_attention();
            state->client_ready.store(true);
        }
        // Reached after success and failure alike, so a failed patch can be retried. It must come
        // last: cleared earlier, it would let a new start_patch reset client_ready, and this
        // finished task would then set it to true again.
        state->patch_running.store(false);
    }

    // Shared end of both launch commands, which check readiness before calling it. Each failure
    // returns at once, so exactly one reply is sent.
    void launch(LaunchTarget target, int count, const Reply& reply) {
        auto config = context.load_config();
        if (!config) return reply.error(config.error().message());
        auto dir = context.launcher_dir();
        if (!dir) return reply.error(dir.error().message());
        if (auto st = env.launch_client(*config, *dir, target, count, *context.log); !st) {
            return reply.error(st.error().message());
        }
        reply.ok(kNull);
    }

    void launch_game(const LaunchGameArgs& args, const Reply& reply) {
        if (!state->client_ready.load()) return reply.error(std::string(kNotReady));
        if (args.instances != 1 && args.instances != 2) return reply.error(std::string(kBadInstanceCount));
        launch(LaunchTarget::Game, args.instances, reply);
    }

    // The settings program is held to the same readiness rule as the game, and one instance is
    // started.
    void launch_config(const Reply& reply) {
        if (!state->client_ready.load()) return reply.error(std::string(kNotReady));
        launch(LaunchTarget::Settings, 1, reply);
    }

    // The page names a link instead of sending an address; the address comes from the
    // configuration or from the last status.
    void open_link(const OpenLinkArgs& args, const Reply& reply) {
        auto config = context.load_config();
        if (!config) return reply.error(config.error().message());
        std::string url;
        if (args.link == "homepage") {
            url = config->homepage_url;
        } else if (args.link == "discord") {
            url = config->discord_url;
        } else if (args.link == "news") {
            {
                // The lock is needed because a status task may replace last_status meanwhile, so
                // the address is copied out under it. With three news entries, index 2 is the last
                // that matches; a missing or larger index leaves `url` empty.
                std::lock_guard lock(state->status_mutex);
                const auto& s = state->last_status;
                if (s && args.index && *args.index < s->news.size()) url = s->news[*args.index].url;
            }
            // Checked here as well as below so that a bad news link gets its own message.
            if (!is_web_link(url)) return reply.error(std::string(kUnknownNewsLink));
        } else {
            return reply.error(std::string(kUnknownLinkTarget));
        }
        // The configuration's links were checked when it was validated; nothing else reaches the
        // desktop's URL handler.
        if (!is_web_link(url)) return reply.error(std::string(kCannotOpenUrl));
        if (!shell.open_url(url)) return reply.error(std::string(kCannotOpenUrl));
        reply.ok(kNull);
    }

    void request_close(const RequestCloseArgs& args, const Reply& reply) {
        auto config = context.load_config();
        // An unreadable configuration must not keep the launcher open, so the caption falls back
        // to a default instead of replying with an error.
        const std::string caption = config ? config->server_name : std::string(kDefaultCloseCaption);
        std::string question(kDefaultCloseQuestion);
        // The page's wording is used only if it is not blank and is shorter than the limit; a text
        // of exactly kMaxQuestionBytes already gets the default question.
        if (args.question && args.question->size() < kMaxQuestionBytes &&
            !trim_unicode_whitespace(*args.question).empty()) {
            question = *args.question;
        }
        // A closed launcher leaves a download half done on purpose: the log says it was the player.
        if (args.force || shell.ask_yes_no(caption, question)) {
            context.log->write(LogLevel::Info, "Closed by the player");
            shell.exit_process(0);
        }
        // Declining is a normal outcome and is answered with null.
        reply.ok(kNull);
    }

    void window_action(const WindowActionArgs& args, const Reply& reply) {
        // Only two actions pass, which lets the choice below treat anything but "drag" as
        // minimize; a new action must be added in both places.
        if (args.action != "drag" && args.action != "minimize") return reply.error(std::string(kUnknownWindowAction));
        auto w = shell.window(kMainWindow);
        if (!w) return reply.error("the window is gone");
        const Status st = args.action == "drag" ? w->begin_move_drag() : w->minimize();
        if (!st) return reply.error(st.error().message());
        reply.ok(kNull);
    }
};

}  // namespace

// Falls back to "ro" when the launcher directory or the client directory cannot be determined.
std::string client_language(const config::PatcherConfig& config, const config::LauncherContext& context) {
    if (auto dir = context.launcher_dir()) {
        if (auto client = config::resolve_client_dir(config, *dir)) return status::read_client_language(*client);
    }
    return "ro";
}

std::string client_language(const config::LauncherContext& context) {
    const auto config = context.load_config();
    return config ? client_language(*config, context) : "ro";
}

std::string ui_config_json(const config::PatcherConfig& config, std::string_view language) {
    UiConfig ui;
    ui.server_name = config.server_name;
    ui.launcher_name = config.launcher_name;
    ui.auto_launch_seconds = config.auto_launch_seconds;
    ui.close_after_launch = config.close_after_launch;
    // Fixed here, so the page receives false whatever the configuration holds.
    ui.preview_mode = false;
    ui.language = std::string(language);
    ui.launcher_version = config.launcher_version;
    return json::to_json(ui);
}

std::string status_json(const std::optional<status::ServerStatus>& status) {
    return status ? json::to_json(*status) : std::string(kNull);
}

Status CommandEnv::launch_client(const config::PatcherConfig& config, const std::filesystem::path& launcher_dir,
                                 LaunchTarget target, int count, config::LogSink& log) {
    // The qualifier is needed: an unqualified call would find this member function first and
    // recurse.
    return lib::launch_client(config, launcher_dir, target, count, log);
}

Result<std::optional<status::ServerStatus>> CommandEnv::request_status(const config::PatcherConfig& config) {
    return status::request_status(config);
}

patcher::SessionStep CommandEnv::session_step(bool force_verify) {
    // The step is run after this call has returned, so force_verify is captured by value. The
    // options are built when the callback runs, and they do not depend on its two arguments.
    return patcher::session_step([force_verify](const config::PatcherConfig&, const std::filesystem::path&) {
        patcher::SessionOptions options;
        options.force_verify = force_verify;
        options.launcher_exe_name = patcher::own_executable_name();
        return options;
    });
}

CommandEnv& real_command_env() {
    // Created on first use and kept until the program ends, so the reference stays valid for the
    // handlers.
    static CommandEnv env;
    return env;
}

void register_commands(shell::CommandRouter& router, shell::Shell& shell, std::shared_ptr<RuntimeState> state,
                       TaskPool& pool, const config::LauncherContext& context, CommandEnv& env) {
    // Each lambda below copies this pointer, so the object lives as long as any one of the
    // handlers.
    auto c = std::make_shared<Commands>(Commands{shell, std::move(state), pool, context, env});
    using shell::NoArgs;
    router.add<NoArgs>("get_ui_config", [c](NoArgs, Reply r) { c->get_ui_config(r); });
    router.add<NoArgs>("get_status", [c](NoArgs, Reply r) { c->get_status(std::move(r)); });
    router.add<StartPatchArgs>("start_patch", [c](StartPatchArgs a, Reply r) { c->start_patch(a, r); });
    router.add<LaunchGameArgs>("launch_game", [c](LaunchGameArgs a, Reply r) { c->launch_game(a, r); });
    router.add<NoArgs>("launch_config", [c](NoArgs, Reply r) { c->launch_config(r); });
    router.add<OpenLinkArgs>("open_link", [c](OpenLinkArgs a, Reply r) { c->open_link(a, r); });
    router.add<RequestCloseArgs>("request_close", [c](RequestCloseArgs a, Reply r) { c->request_close(a, r); });
    router.add<WindowActionArgs>("window_action", [c](WindowActionArgs a, Reply r) { c->window_action(a, r); });
}

}  // namespace kestrum::lib
