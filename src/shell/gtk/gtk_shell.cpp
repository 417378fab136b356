#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Raw bytes with a separate length, so nothing may count on a terminating zero; create_window
// copies them into a string before WebKit gets them as a C string.
extern const unsigned char kestrum_shell_bridge_js[];
extern const std::size_t kestrum_shell_bridge_js_size;

namespace kestrum::shell::gtk {
namespace {

constexpr const char* kScheme = "app";
// Must start with kScheme and carry no trailing slash: the users of this constant append "/"
// themselves before comparing or loading an address.
constexpr const char* kOrigin = "app://launcher";
// Names both the registered message handler and the detail of the signal that on_message is
// connected to; the two must match or page messages reach nobody.
constexpr const char* kChannel = "kestrum";

// Takes ownership of `s` and frees it; null gives an empty string.
std::string take_gstring(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// Frees `err` after copying its message, so call it only with an error the caller owns, and do not
// touch the error afterwards. Null is accepted and gives "unknown error".
std::string error_text(GError* err) {
    std::string out = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return out;
}

// Runs `fn` on the UI thread: at once when called there, else from its main loop, in call order.
void on_ui_thread(std::function<void()> fn) {
    // The callable goes on the heap because the call may run after this function has returned. The
    // destroy callback deletes it once the source is finished, and G_SOURCE_REMOVE makes it run a
    // single time.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A reply WebKit is waiting for, answered and released on the UI thread only.
struct NativeReply {
    // Both pointers are references held by this object. Share it through a shared_ptr and never
    // copy it: a copy would release the same two references a second time.
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    NativeReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {
        // The context is borrowed from the message value, which may be gone by the time a slow
        // command answers, so it needs a reference of its own.
        g_object_ref(context);
    }
    ~NativeReply() {
        // The pointers are copied out because the last owner may be a worker thread: the release
        // then runs later on the UI thread, when this object no longer exists and `this` must not
        // be used.
        auto* r = reply;
        auto* c = context;
        on_ui_thread([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    // Call on the UI thread. A successful text reaches the page as a JavaScript string and is not
    // parsed here: "null" arrives as four characters, not as the value null. A failure is returned
    // as an error message instead.
    void answer(bool ok, const std::string& text) {
        if (ok) {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
};

struct PendingCommand {
    std::string name;
    std::string args;
    Reply reply;
};

}  // namespace

// The state behind Application and the Shell handed to the rest of the program. GTK callbacks,
// posted tasks and MainWindow hold plain pointers to it, so it must stay at one address and
// outlive them.
struct Application::Impl final : Shell {
    class MainWindow;

    Options options;
    GtkApplication* app = nullptr;
    // Borrowed from the caller of run and null until then; on_activate and window() test for that.
    const AppContext* context = nullptr;
    const CommandRouter* router = nullptr;
    // Taken when the object is constructed, so the Application has to be created on the same
    // thread that later calls run.
    std::thread::id ui_thread = std::this_thread::get_id();

    // Not owned: GTK keeps the window, and the window keeps the view. on_window_destroyed clears
    // both, so a null `win` is how the other methods learn that the window is gone.
    GtkWidget* win = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<MainWindow> main_window;
    GtkWidget* dialog = nullptr;
    // Above zero while ask_yes_no waits; run_commands starts nothing until it is back at zero.
    int modal_depth = 0;
    // Counted over the whole run and never reset, so a second crash closes the launcher however
    // long after the first it comes.
    int page_crashes = 0;

    // The last primary-button press on the page, for a window move.
    struct Press {
        bool valid = false;
        guint button = 0;
        gint x_root = 0, y_root = 0;
        guint32 time = 0;
    } last_press;

    // Page commands run one at a time from the main loop, never inside WebKit's signal emission,
    // and wait while a question is open.
    std::deque<PendingCommand> commands;
    // True while an idle callback is pending, so ten commands queued in a row add one callback,
    // not ten.
    bool commands_scheduled = false;
    // Blocks re-entry: a nested main loop inside a command can fire the idle callback again, which
    // must not start a second command within the first.
    bool running_command = false;

    // Events: any thread appends; the UI thread delivers them in order once the page is ready.
    std::mutex events_mutex;
    std::vector<std::pair<std::string, std::string>> events;
    // Guarded by events_mutex like the list itself. While it is true a delivery is already on its
    // way and further events just join the list.
    bool events_scheduled = false;
    bool page_ready = false;  // UI thread only

    void log(std::string_view line) const {
        if (options.log_error) options.log_error(line);
        // A string_view need not end in a zero, so the length is passed as the precision.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }

    // ---- Shell --------------------------------------------------------------------------

    void emit(std::string_view event, std::string payload_json) override {
        bool schedule = false;
        {
            std::lock_guard lock(events_mutex);
            events.emplace_back(std::string(event), std::move(payload_json));
            if (!events_scheduled) events_scheduled = schedule = true;
        }
        // Done after the lock is released: on the UI thread the delivery runs at once and takes
        // the same mutex, which would deadlock if it were still held here.
        if (schedule) on_ui_thread([this] { deliver_events(); });
    }

    std::shared_ptr<Window> window(std::string_view label) override;

    // Blocks its caller but keeps the main loop turning, and must be called on the UI thread.
    // Closing the dialog without choosing counts as no, because only GTK_RESPONSE_YES gives true.
    bool ask_yes_no(const std::string& caption, const std::string& text) override {
        // The text goes in through "%s", so a percent sign in it is shown as it stands instead of
        // being read as a format.
        GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                              "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
        if (app) gtk_window_set_application(GTK_WINDOW(d), app);
        ++modal_depth;
        dialog = d;
        gtk_window_present(GTK_WINDOW(d));
        // A nested main loop: events, activations and new page commands arrive meanwhile; the
        // commands wait in the queue until the answer.
        const gint response = gtk_dialog_run(GTK_DIALOG(d));
        dialog = nullptr;
        --modal_depth;
        gtk_widget_destroy(d);
        // Needed when the question did not come from a command: callbacks that fired meanwhile saw
        // modal_depth at 1 and left the queue alone, and nothing else would start it again. With
        // an empty queue this does nothing.
        schedule_commands();
        return response == GTK_RESPONSE_YES;
    }

    Status open_url(const std::string& url) override {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
            return fail("cannot open " + url + ": " + error_text(err));
        }
        return {};
    }

    // Works from any thread and never returns. A worker posts the shutdown and then sleeps in a
    // loop, since it has nothing to return to; the process ends under it when the UI thread
    // reaches end_now.
    [[noreturn]] void exit_process(int code) override {
        if (std::this_thread::get_id() == ui_thread) end_now(code);
        on_ui_thread([this, code] { end_now(code); });
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    [[noreturn]] void end_now(int code) {
        if (win) gtk_widget_destroy(win);
        win = nullptr;
        view = nullptr;
        // _Exit neither flushes streams nor runs exit handlers, so buffered output, log lines
        // included, has to be written out before it.
        std::fflush(nullptr);
        // Tasks in flight are abandoned on purpose: the next session's recovery repairs an
        // interrupted install, and running static destructors under live threads is not safe.
        std::_Exit(code);
    }

    // ---- commands ------------------------------------------------------------------------

    void schedule_commands() {
        if (commands_scheduled || commands.empty()) return;
        commands_scheduled = true;
        // At the priority of input, not of idle work: a command must not wait behind painting.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                // Cleared before the commands run, so that a message arriving while one of them is
                // in progress can schedule a callback of its own.
                self->commands_scheduled = false;
                self->run_commands();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // Drains the queue in arrival order. Suppose A opens a question and B arrives meanwhile: B's
    // callback finds running_command set and returns, then this loop picks B up after A's dispatch
    // is back.
    void run_commands() {
        if (running_command) return;
        running_command = true;
        while (modal_depth == 0 && !commands.empty()) {
            // Moved out and popped before dispatch, because the handler may spin a nested loop
            // that appends to the same queue; the local copy also keeps the name and arguments
            // alive for the length of the call.
            PendingCommand c = std::move(commands.front());
            commands.pop_front();
            router->dispatch(c.name, c.args, std::move(c.reply));
        }
        running_command = false;
    }

    // Turns one page message into a queued command or an immediate answer. Returning TRUE tells
    // WebKit the message is handled, while the reference in NativeReply lets the answer come much
    // later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Shared because the callables below are stored in std::function, which needs copyable
        // captures; the native reply is released when the last copy goes.
        auto native = std::make_shared<NativeReply>(reply, jsc_value_get_context(value));
        // The answer may come from a worker thread, but WebKit's reply must be used on the UI
        // thread, so there the text is moved into a posted task.
        Reply answer([self, native](bool ok, std::string text) {
            if (std::this_thread::get_id() == self->ui_thread) {
                native->answer(ok, text);
            } else {
                on_ui_thread([native, ok, text = std::move(text)] { native->answer(ok, text); });
            }
        });
        // Reads one property strictly as a string: a missing property, a number or an object gives
        // nullopt. A message whose args is an object rather than JSON text is therefore refused as
        // malformed.
        auto property = [value](const char* name) -> std::optional<std::string> {
            if (!jsc_value_is_object(value)) return std::nullopt;
            JSCValue* v = jsc_value_object_get_property(value, name);
            std::optional<std::string> out;
            if (jsc_value_is_string(v)) out = take_gstring(jsc_value_to_string(v));
            g_object_unref(v);
            return out;
        };
        const auto kind = property("kind");
        if (kind == "ready") {
            // Set before deliver_events, which otherwise would keep the waiting events for later
            // and leave them there until another event was emitted.
            self->page_ready = true;
            answer.ok("null");
            self->deliver_events();
            return TRUE;
        }
        const auto cmd = property("cmd");
        const auto args = property("args");
        if (kind != "invoke" || !cmd || !args) {
            answer.error("malformed command message");
            return TRUE;
        }
        self->commands.push_back({*cmd, *args, std::move(answer)});
        self->schedule_commands();
        return TRUE;
    }

    // ---- events --------------------------------------------------------------------------

    void deliver_events() {
        std::vector<std::pair<std::string, std::string>> batch;
        {
            std::lock_guard lock(events_mutex);
            // Reset even when the page is not ready yet; otherwise later emits would think a
            // delivery was still pending and never schedule one.
            events_scheduled = false;
            if (!page_ready || view == nullptr) return;  // kept until the page says it is ready
            // Swapped out under the lock so that the script is built without it and other threads
            // can go on emitting.
            batch.swap(events);
        }
        if (batch.empty()) return;
        std::string script = "window.kestrum.__dispatch([";
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i) script += ',';
            script += '[';
            script += quote_js(batch[i].first);
            script += ',';
            script += batch[i].second;
            script += ']';
        }
        script += "]);";
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
                if (v) g_object_unref(v);
                if (err) static_cast<Impl*>(data)->log("cannot deliver an event to the page: " + error_text(err));
            },
            this);
    }

    // Writes `s` as a double-quoted JavaScript string for event names. Quotes and backslashes get
    // a backslash, so a"b becomes "a\"b"; characters below 0x20, such as a line break, are dropped
    // rather than escaped.
    static std::string quote_js(std::string_view s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            if (static_cast<unsigned char>(c) < 0x20) continue;
            out += c;
        }
        out += '"';
        return out;
    }

    // ---- the page's assets -----------------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        // The closing slash matters: without it a host such as "launcherx" would also match the
        // prefix.
        const std::string prefix = std::string(kOrigin) + "/";
        const Asset* asset = nullptr;
        if (uri.compare(0, prefix.size(), prefix) == 0) {
            std::string path = webkit_uri_scheme_request_get_path(request);
            if (!path.empty() && path.front() == '/') path.erase(0, 1);
            if (path.empty()) path = self->context->entry;
            asset = self->context->find_asset(path);
        }
        if (asset == nullptr) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page: %s", uri.c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        const auto size = static_cast<gint64>(asset->bytes.size());
        // The stream reads the asset's own bytes without copying them, and no free function is
        // given, so the assets must stay in memory as long as WebKit may be reading.
        GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), size, nullptr);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        const std::string type(content_type_for(asset->path));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // These headers replace WebKit's own, so the content type goes in again or nosniff
        // refuses every script and style sheet.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", self->context->content_security_policy.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // The response takes over the headers, which is why they are not released here while the
        // response and the stream are.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- the window -------------------------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string prefix = std::string(kOrigin) + "/";
            // substr stops at the end of a short address, so one shorter than the prefix just
            // compares unequal.
            if (uri != nullptr && std::string_view(uri).substr(0, prefix.size()) == prefix) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
        }
        // Links, dropped files and new windows never leave the page: addresses reach the
        // browser only through the open_link command.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    // Keeps the details of a press because the page asks for a window move by a later command,
    // when the GDK event is gone. Double clicks bring extra event types, which the
    // GDK_BUTTON_PRESS test leaves out.
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
            self->last_press = {true, event->button, static_cast<gint>(event->x_root),
                                static_cast<gint>(event->y_root), event->time};
        }
        return FALSE;  // the page sees the press as well
    }

    static gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer) {
        // Takes back the hint that request_attention sets, now that the user is here.
        gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
        return FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document has no bridge yet: events wait until it says it is ready.
        if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->page_ready = false;
    }

    // The error belongs to WebKit, so its message is read in place; error_text would free it.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer data) {
        static_cast<Impl*>(data)->log(std::string("the page could not be loaded: ") + (uri ? uri : "") + ": " +
                                      (err && err->message ? err->message : "unknown error"));
        return FALSE;
    }

    static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
        // The bridge died with the web process: events emitted from here on are kept until the
        // reloaded page sends "ready".
        self->page_ready = false;
        if (++self->page_crashes == 1) {
            self->log(std::string("the page's web process ended (") + why + "): reloading the page");
            webkit_web_view_reload(v);
            return;
        }
        self->log(std::string("the page's web process ended again (") + why + "): closing the launcher");
        self->end_now(1);
    }

    void apply_icon() {
        if (context->icon.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* err = nullptr;
        if (gdk_pixbuf_loader_write(loader, context->icon.data(), context->icon.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err)) {
            // The loader owns the pixbuf and the window takes its own reference, so only the
            // loader is released below.
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
        } else {
            log("cannot load the window icon: " + error_text(err));
            // A loader must be closed before its last reference goes, also after a failed write;
            // closing it again after a failed close does no harm.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    // Builds the window and its view and starts the page. The order counts: the scheme, the bridge
    // script and the signal handlers are in place before the load begins, so the first request and
    // the first message already find them.
    void create_window() {
        win = gtk_application_window_new(app);
        GtkWindow* w = GTK_WINDOW(win);
        gtk_window_set_title(w, context->window_title.c_str());
        gtk_window_set_decorated(w, FALSE);
        gtk_window_set_resizable(w, FALSE);
        gtk_window_set_default_size(w, context->width, context->height);
        GdkGeometry hints{};
        // Equal minimum and maximum pin the size: the window manager can neither shrink nor
        // stretch the window.
        hints.min_width = hints.max_width = context->width;
        hints.min_height = hints.max_height = context->height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
        apply_icon();

        // Transparent: only what the page paints is seen. The RGBA visual must be chosen before
        // the window is realised; without a compositor the desktop draws the clear parts black.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
            gtk_widget_set_visual(win, rgba);
        }
        gtk_widget_set_app_paintable(win, TRUE);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window, window.background { background: transparent; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), this);

        WebKitWebContext* web = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef KESTRUM_SHELL_AUTOMATION
        if (options.automation) {
            webkit_web_context_set_automation_allowed(web, TRUE);
            g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
        }
#endif

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                         G_CALLBACK(on_message), this);
        // The explicit length copies exactly the bridge's bytes, and c_str() then supplies the
        // terminator that the array may lack.
        const std::string bridge(reinterpret_cast<const char*>(kestrum_shell_bridge_js), kestrum_shell_bridge_js_size);
        const std::string allow = std::string(kOrigin) + "/*";
        const gchar* allow_list[] = {allow.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, options.automation);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        // A small static page: software drawing paints the first frame sooner and costs less memory.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        // Built through g_object_new because the context, the content manager and the automation
        // flag can be set only at construction. The view holds its own references, so the local
        // ones are dropped right after.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_object_unref(web);

        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
#ifdef KESTRUM_SHELL_AUTOMATION
        if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
#endif

        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
        // Takes the view off the list of drop targets, so a file dragged onto it is not handed to
        // the page.
        gtk_drag_dest_unset(GTK_WIDGET(view));
        g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroyed), this);
        webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + context->entry).c_str());
        gtk_widget_show_all(win);
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->win = nullptr;
        self->view = nullptr;
    }

#ifdef KESTRUM_SHELL_AUTOMATION
    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->win) gtk_widget_destroy(self->win);
    }

    // Gives the automation session the view that already exists instead of opening a second one.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kestrum-launcher");
        webkit_application_info_set_version(info, 1, 0, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
    }

#endif

    // Runs for the first start and again whenever another start hands over to this process.
    // Activation before run has set the context is ignored, since there is nothing to build a
    // window from.
    static void on_activate(GApplication*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->context == nullptr) return;
        if (self->win == nullptr) {
            self->create_window();
            return;
        }
        // Another start of the launcher: bring this one forward instead.
        self->present_main();
    }

    void present_main() {
        if (win == nullptr) return;
        gtk_window_deiconify(GTK_WINDOW(win));
        gtk_widget_show(win);
        gtk_window_present(GTK_WINDOW(win));
        // An open question stays reachable above the window it belongs to.
        if (dialog) gtk_window_present(GTK_WINDOW(dialog));
    }
};

// The handle that window() gives out. It keeps a plain pointer, so it must not be used after the
// Application is gone. Moving and minimizing touch GTK directly and belong on the UI thread;
// present and request_attention post themselves there.
class Application::Impl::MainWindow final : public Window {
public:
    explicit MainWindow(Impl* impl) : impl_(impl) {}

    Status begin_move_drag() override {
        GtkWidget* w = impl_->win;
        if (w == nullptr) return fail("the window is gone");
        // Stays filled after the button is released, so being valid does not mean the button is
        // still down; the pointer state is asked for below.
        const Press press = impl_->last_press;
        if (!press.valid) return fail("no mouse press to move the window with");
        // A press that has already ended would start a move nobody holds.
        GdkWindow* gdk = gtk_widget_get_window(w);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
        GdkModifierType mask{};
        if (gdk && seat) gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
        // Not an error: after a quick click the release can come before the command runs, and then
        // there is simply nothing to drag. The mask also stays zero if the window has no GdkWindow
        // yet.
        if (!(mask & GDK_BUTTON1_MASK)) return {};
        gtk_window_begin_move_drag(GTK_WINDOW(w), static_cast<gint>(press.button), press.x_root, press.y_root,
                                   press.time);
        return {};
    }

    Status minimize() override {
        if (impl_->win == nullptr) return fail("the window is gone");
        gtk_window_iconify(GTK_WINDOW(impl_->win));
        return {};
    }

    void present() override {
        on_ui_thread([impl = impl_] { impl->present_main(); });
    }

    void request_attention() override {
        on_ui_thread([impl = impl_] {
            // An active window gets no hint: it already has the focus, so no focus-in event would
            // come to clear it.
            if (impl->win && !gtk_window_is_active(GTK_WINDOW(impl->win))) {
                gtk_window_set_urgency_hint(GTK_WINDOW(impl->win), TRUE);
            }
        });
    }

private:
    Impl* impl_;
};

// Returns null for a label other than the context's, and for any label before run has been called.
std::shared_ptr<Window> Application::Impl::window(std::string_view label) {
    if (context == nullptr || label != context->window_label) return nullptr;
    return main_window;
}

Application::Application(const std::string& application_id, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
#ifndef KESTRUM_SHELL_AUTOMATION
    impl_->options.automation = false;  // the release shell has no automation at all
#endif
    // The window handle exists from here on, before there is a GTK window; until one is created
    // its move and minimize calls fail with "the window is gone".
    impl_->main_window = std::make_shared<Impl::MainWindow>(impl_.get());
    // Test builds driven by WebDriver run beside a real launcher, never handing over to it.
    const auto flags = impl_->options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    impl_->app = gtk_application_new(application_id.c_str(), flags);
    g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
}

Application::~Application() {
    // Done in the body, before the members are destroyed, so the application object is released
    // while the Impl its signal handler points to still exists.
    if (impl_->app) g_object_unref(impl_->app);
}

Shell& Application::shell() { return *impl_; }

// Blocks until the application ends and returns its exit status, or an error if start-up fails.
// `context` and `router` are kept as pointers, not copied, so they must outlive the call and any
// work that still uses the shell.
Result<int> Application::run(const AppContext& context, const CommandRouter& router) {
    impl_->context = &context;
    impl_->router = &router;
    // The page is drawn in software (see the view's settings), so nothing here needs OpenGL; left
    // alone, GTK and WebKit each load and probe the system's GL drivers at start-up, which on a
    // machine with a software GL costs more time than showing the page. A user's own setting wins.
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    GError* err = nullptr;
    // Registering ahead of g_application_run lets a failure come back as a readable error instead
    // of a bare exit status.
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &err)) {
        return fail("cannot register the application: " + error_text(err));
    }
    // When another launcher runs in this session, the run below only asks it to come forward and
    // returns 0 before any window exists here.
    char program[] = "launcher";
    // Just a program name and the closing null: the launcher's real command line is not passed on
    // to GApplication. The name is a local array because argv wants writable characters.
    char* argv[] = {program, nullptr};
    return g_application_run(G_APPLICATION(impl_->app), 1, argv);
}

}  // namespace kestrum::shell::gtk
