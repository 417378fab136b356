#pragma once
// The shell on GTK 3 and WebKitGTK: one GtkApplication (the single-instance rule), one frameless
// transparent window with a web view showing the embedded page, the page's commands and events.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace kestrum::shell::gtk {

struct Options {
    // Test builds only: lets WebKitWebDriver drive the window, prints the page's console, and
    // opens the developer tools' inspector. Never enabled in the release launcher.
    bool automation = false;
    // Where the shell reports what the user cannot see (a crashed page, a failed event delivery).
    std::function<void(std::string_view)> log_error;
};

class Application {
public:
    // Registers nothing with the desktop yet; the rule is applied by run().
    Application(const std::string& application_id, Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The shell the command surface works with; valid for the life of the Application.
    Shell& shell();

    // Applies the single-instance rule (another launcher running: hands over and returns 0 before
    // any window exists), opens the window, loads the page and runs the event loop until the
    // window is closed by the system. An error when the shell cannot start.
    Result<int> run(const AppContext& context, const CommandRouter& router);

    struct Impl;  // public only so the implementation file can name its parts

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrum::shell::gtk
