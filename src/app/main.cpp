// The launcher: the window with the page, and everything the page asks of it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/page.hpp"
#include "config/context.hpp"
#include "config/log.hpp"
#include "lib/app_context.hpp"
#include "lib/commands.hpp"
#include "lib/runtime.hpp"
#include "lib/task_pool.hpp"
#include "platform/thread.hpp"
#include "shell/application.hpp"
#include "shell/router.hpp"

namespace {

using namespace kestrum;

// Two workers: the status request never waits behind a running patch session.
constexpr std::size_t kWorkerThreads = 2;

[[noreturn]] void end(int code) {
    std::fflush(nullptr);
    // Work still running on the pool is abandoned: nothing it does needs a clean stop.
    std::_Exit(code);
}

[[noreturn]] void fatal(shell::Application& app, config::LogSink& log, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    log.write(config::LogLevel::Error, message);
    app.report_failure(message);
    end(1);
}

}  // namespace

int main(int argc, char** argv) {
    // The configuration, the launcher directory and the log, for the shell and every command alike;
    // main never returns, so it outlives every task.
    const config::LauncherContext launcher = config::launcher_context();
    shell::ApplicationOptions options;
    options.log_error = [&launcher](std::string_view line) { launcher.log->write(config::LogLevel::Error, line); };
#ifdef KESTRUM_LAUNCHER_AUTOMATION
    // Test builds only: the WebDriver service starts the launcher with this argument.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    }
#else
    (void)argc;
    (void)argv;
#endif

    // A configuration that cannot be read is reported by the first command that needs it; the
    // instance rule then keeps the built-in key.
    const auto config = launcher.load_config();
    const std::string application_id = lib::application_id(config ? config->app_identifier : std::string());
    auto state = std::make_shared<lib::RuntimeState>();
    const auto app = shell::make_application(options);
    static lib::TaskPool pool(kWorkerThreads);
    shell::CommandRouter router;
    lib::register_commands(router, app->shell(), state, pool, launcher);

    std::optional<shell::AppContext> context;
    const auto built = platform::run_on_thread_with_stack(lib::kContextThreadStack, [&] {
        context = lib::make_app_context(page::assets(), page::content_security_policy(), page::window_icon(),
                                        application_id);
    });
    if (!built) fatal(*app, *launcher.log, std::string(lib::kThreadFailure));
    // What the shell must say itself before the page can, it says in the page's language, and its
    // window and message boxes carry the publisher's name for the launcher.
    context->language = lib::client_language(launcher);
    if (config) context->window_title = config->launcher_name;

    auto status = app->run(*context, router);
    if (!status) fatal(*app, *launcher.log, std::string(lib::kShellFailure) + ": " + status.error().chain());
    end(*status);
}
