// The frameless, transparent window around the web view, what the launcher may ask of it, and the
// modal question.
#include <gtk/gtk.h>

#include "shell/gtk/g_owner.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrum::shell::gtk {
namespace {

class MainWindow final : public Window {
public:
    explicit MainWindow(GtkShell* shell) : shell_(shell) {}

    Status begin_move_drag() override {
        GtkWidget* w = shell_->win;
        if (w == nullptr) return fail("the window is gone");
        const GtkShell::Press press = shell_->last_press;
        if (!press.valid) return fail("no mouse press to move the window with");
        // A press that has already ended would start a move nobody holds.
        GdkWindow* gdk = gtk_widget_get_window(w);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
        GdkModifierType mask{};
        if (gdk && seat) gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
        if (!(mask & GDK_BUTTON1_MASK)) return {};
        gtk_window_begin_move_drag(GTK_WINDOW(w), static_cast<gint>(press.button), press.x_root, press.y_root,
                                   press.time);
        return {};
    }

    Status minimize() override {
        if (shell_->win == nullptr) return fail("the window is gone");
        gtk_window_iconify(GTK_WINDOW(shell_->win));
        return {};
    }

    void present() override {
        on_ui_thread([shell = shell_] { shell->present_main(); });
    }

    void request_attention() override {
        on_ui_thread([shell = shell_] {
            if (shell->win && !gtk_window_is_active(GTK_WINDOW(shell->win))) {
                gtk_window_set_urgency_hint(GTK_WINDOW(shell->win), TRUE);
            }
        });
    }

private:
    GtkShell* shell_;
};

gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->win = nullptr;
    self->view = nullptr;
}

// Only what the page paints is seen. The RGBA visual must be chosen before the window is realised;
// without a compositor the desktop draws the clear parts black.
void make_transparent(GtkWidget* win) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
        gtk_widget_set_visual(win, rgba);
    }
    gtk_widget_set_app_paintable(win, TRUE);
    const ObjectOwner<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "window, window.background { background: transparent; }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

GtkShell::GtkShell(ApplicationOptions shell_options)
    : options(std::move(shell_options)), main_window(std::make_shared<MainWindow>(this)) {}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
    if (context == nullptr || label != context->window_label) return nullptr;
    return main_window;
}

void GtkShell::apply_icon() {
    if (context->icon.empty()) return;
    const ObjectOwner<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    ErrorOwner err;
    if (gdk_pixbuf_loader_write(loader.get(), context->icon.data(), context->icon.size(), err.out()) &&
        gdk_pixbuf_loader_close(loader.get(), err.out())) {
        // The loader keeps the pixbuf; the window takes its own reference.
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
            gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
        }
    } else {
        log("cannot load the window icon: " + error_text(err.get()));
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
}

void GtkShell::create_window() {
    win = gtk_application_window_new(app);
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, context->window_title.c_str());
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_default_size(w, context->width, context->height);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = context->width;
    hints.min_height = hints.max_height = context->height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    apply_icon();
    make_transparent(win);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), this);

    view = create_view();
    // The view is floating: the window sinks it and destroys it with itself.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_drag_dest_unset(GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroyed), this);
    load_page();
    gtk_widget_show_all(win);
}

void GtkShell::present_main() {
    if (win == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(win));
    gtk_widget_show(win);
    gtk_window_present(GTK_WINDOW(win));
    // An open question stays reachable above the window it belongs to.
    if (dialog) gtk_window_present(GTK_WINDOW(dialog));
}

bool GtkShell::ask_yes_no(const std::string& caption, const std::string& text) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                          text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    if (app) gtk_window_set_application(GTK_WINDOW(d), app);
    channel.pause();
    dialog = d;
    gtk_window_present(GTK_WINDOW(d));
    // A nested main loop: events, activations and new page commands arrive meanwhile; the
    // commands wait in the queue until the answer.
    const gint response = gtk_dialog_run(GTK_DIALOG(d));
    dialog = nullptr;
    gtk_widget_destroy(d);
    channel.resume();
    return response == GTK_RESPONSE_YES;
}

}  // namespace kestrum::shell::gtk
