#pragma once
// The shell on GTK 3 and WebKitGTK, as its files in this folder share it: one frameless transparent
// window with a web view showing the embedded page, the page's commands and events. Nothing
// outside this folder includes it; the launcher reaches it through shell/application.hpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "shell/application.hpp"
#include "shell/page_channel.hpp"
#include "shell/gtk/g_owner.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace kestrum::shell::gtk {

// The page's own origin: the asset scheme serves it, and only it may navigate and reach the bridge.
inline constexpr const char* kOrigin = "app://launcher";

// Runs `fn` on the UI thread: at once when called there, else from its main loop, in call order.
void on_ui_thread(std::function<void()> fn);

// The message of a GLib error, which may be missing.
std::string error_text(const GError* err);

struct GtkShell final : Shell, PageChannel::Carrier {
    explicit GtkShell(ApplicationOptions shell_options);

    ApplicationOptions options;
    GtkApplication* app = nullptr;  // owned by the application object
    const AppContext* context = nullptr;
    std::thread::id ui_thread = std::this_thread::get_id();

    GtkWidget* win = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<Window> main_window;
    GtkWidget* dialog = nullptr;
    int page_crashes = 0;

    // The last primary-button press on the page, for a window move.
    struct Press {
        bool valid = false;
        guint button = 0;
        gint x_root = 0, y_root = 0;
        guint32 time = 0;
    } last_press;

    // Page commands run from the main loop, never inside WebKit's signal emission.
    PageChannel channel{*this};

    void log(std::string_view line) const {
        if (options.log_error) options.log_error(line);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }

    // Shell
    void emit(std::string_view event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    bool ask_yes_no(const std::string& caption, const std::string& text) override;
    Status open_url(const std::string& url) override;
    [[noreturn]] void exit_process(int code) override;
    [[noreturn]] void end_now(int code);

    // window.cpp: the window, its icon, its transparency and its question dialog.
    void create_window();
    void apply_icon();
    void present_main();

    // web_view.cpp: the view with the page's assets, its policies and its recovery.
    WebKitWebView* create_view();
    void load_page();

    // bridge.cpp: the page's commands and events.
    ObjectOwner<WebKitUserContentManager> create_bridge();
    // PageChannel::Carrier
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread; }
    void post(std::function<void()> fn) override;
    bool can_deliver() const override { return view != nullptr; }
    void deliver(const std::vector<PageChannel::Event>& batch) override;
};

}  // namespace kestrum::shell::gtk
