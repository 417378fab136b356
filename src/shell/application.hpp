#pragma once
// Start-up and the event loop of the launcher's window. Declared once here and defined by the one
// desktop implementation the program is linked with, so `main` names no toolkit.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/shell.hpp"

namespace kestrum::shell {

class CommandRouter;

struct ApplicationOptions {
    // Test builds only: lets a WebDriver client drive the window, prints the page's console, and
    // opens the developer tools' inspector. Ignored by the release shell.
    bool automation = false;
    // Where the shell reports what the user cannot see (a crashed page, a failed event delivery).
    std::function<void(std::string_view)> log_error;
};

class Application {
public:
    virtual ~Application() = default;

    // The shell the command surface works with; valid for the life of the Application.
    virtual Shell& shell() = 0;

    // Applies the single-instance rule keyed by the context's application_id (another launcher
    // running: hands over and returns 0 before any window exists), opens the window, loads the
    // page and runs the event loop until the window is closed by the system. An error when the
    // shell cannot start.
    virtual Result<int> run(const AppContext& context, const CommandRouter& router) = 0;

    // Shows why the launcher cannot run, where the user would otherwise see nothing at all (a
    // Windows program has no console); returns once the user has read it. The window, if run()
    // made one, stays up behind the message. Does nothing where the desktop has no such place.
    virtual void report_failure(const std::string& text) { (void)text; }
};

// Registers nothing with the desktop yet: the single-instance rule is applied by run().
std::unique_ptr<Application> make_application(const ApplicationOptions& options);

}  // namespace kestrum::shell
