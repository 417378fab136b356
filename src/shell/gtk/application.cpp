// Start-up on GTK: the single-instance rule, the run loop, leaving the process, and the UI-thread
// hand-off the other files share.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "shell/application.hpp"
#include "shell/gtk/g_owner.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrum::shell {
namespace gtk {
namespace {

void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->context == nullptr) return;
    if (self->win == nullptr) {
        self->create_window();
        return;
    }
    // Another start of the launcher: bring this one forward instead.
    self->present_main();
}

class GtkApplicationShell final : public Application {
public:
    explicit GtkApplicationShell(const ApplicationOptions& options) : shell_(options) {
#ifndef KESTRUM_SHELL_AUTOMATION
        shell_.options.automation = false;  // the release shell has no automation at all
#endif
    }

    Shell& shell() override { return shell_; }

    Result<int> run(const AppContext& context, const CommandRouter& router) override {
        shell_.context = &context;
        shell_.channel.set_router(router);
        // Test builds driven by WebDriver run beside a real launcher, never handing over to it.
        const auto flags = shell_.options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
        app_.reset(gtk_application_new(context.application_id.c_str(), flags));
        shell_.app = app_.get();
        g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), &shell_);
        // The page is drawn in software (see the view's settings), so nothing here needs OpenGL;
        // left alone, GTK and WebKit each load and probe the system's GL drivers at start-up, which
        // on a machine with a software GL costs more time than showing the page. A user's own
        // setting wins.
        g_setenv("GDK_GL", "disable", FALSE);
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
        // The page's script heap is a few megabytes: one thread marks it. Left alone, the script
        // engine starts a marking helper per core (seven on fifteen), all woken by every collection,
        // which made most of an idle window's wakeups. The web process inherits the setting.
        g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
        if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

        ErrorOwner err;
        if (!g_application_register(G_APPLICATION(app_.get()), nullptr, err.out())) {
            return fail("cannot register the application: " + error_text(err.get()));
        }
        // When another launcher runs in this session, the run below only asks it to come forward
        // and returns 0 before any window exists here.
        char program[] = "launcher";
        char* argv[] = {program, nullptr};
        return g_application_run(G_APPLICATION(app_.get()), 1, argv);
    }

private:
    GtkShell shell_;
    // Last, so the application is let go before the shell state its handlers point at.
    ObjectOwner<GtkApplication> app_;
};

}  // namespace

void on_ui_thread(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string error_text(const GError* err) { return err && err->message ? err->message : "unknown error"; }

Status GtkShell::open_url(const std::string& url) {
    ErrorOwner err;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out())) {
        return fail("cannot open " + url + ": " + error_text(err.get()));
    }
    return {};
}

void GtkShell::exit_process(int code) {
    if (on_ui_thread()) end_now(code);
    post([this, code] { end_now(code); });
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void GtkShell::end_now(int code) {
    if (win) gtk_widget_destroy(win);
    win = nullptr;
    view = nullptr;
    std::fflush(nullptr);
    // Tasks in flight are abandoned on purpose: the next session's recovery repairs an interrupted
    // install, and running static destructors under live threads is not safe.
    std::_Exit(code);
}

}  // namespace gtk

std::unique_ptr<Application> make_application(const ApplicationOptions& options) {
    return std::make_unique<gtk::GtkApplicationShell>(options);
}

}  // namespace kestrum::shell
