// The web view: the page's assets over their own scheme, what the page may not do (leave, ask for
// permissions, open menus), its loading and its recovery from a crashed web process.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/g_owner.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace kestrum::shell::gtk {
namespace {

// Serves the embedded page to the web view from memory and limits what that page may do.
// `new_view` registers the scheme and makes the bridge before the view exists, `create_view`
// connects the handlers, and `load_page` then asks for the entry, which comes back through the
// policy check and the scheme handler. The handlers get the shell as a raw pointer, so it must
// outlive the view. A new document and a dead web process both report `page_loading` to the
// channel, which holds events back until a page is ready.
constexpr const char* kScheme = "app";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kOrigin) + "/";
    // Stays null both for an address outside the origin and for a path without an asset, so the
    // two end in the same not-found error.
    const Asset* asset = nullptr;
    if (uri.compare(0, prefix.size(), prefix) == 0) {
        std::string path = webkit_uri_scheme_request_get_path(request);
        // Assets are looked up without the leading slash: "/js/a.js" becomes "js/a.js", while "/"
        // becomes empty and is served as the entry.
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        if (path.empty()) path = self->context->entry;
        asset = self->context->find_asset(path);
    }
    if (asset == nullptr) {
        const ErrorOwner err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page: %s", uri.c_str()));
        webkit_uri_scheme_request_finish_error(request, err.get());
        return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    // The stream reads the asset's bytes in place, without a copy or a release function, so they
    // must stay valid until WebKit has finished reading, which can be after this handler returns.
    const ObjectOwner<GInputStream> stream(g_memory_input_stream_new_from_data(asset->bytes.data(), size, nullptr));
    const ObjectOwner<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    // Taken from the asset's path, not the requested one, so a request for "/" still gets the
    // entry's type.
    const std::string type(content_type_for(asset->path));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // These headers replace WebKit's own, so the content type goes in again or nosniff refuses
    // every script and style sheet. The response takes them over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->context->content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* self = static_cast<const GtkShell*>(data);
    // Without this early return, the ignore at the end would also drop the responses that carry
    // the page itself.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A missing address falls through to the refusal. A request for a new window never gets
        // here, so it is refused even for the page's own document.
        if (uri != nullptr && is_page_document(uri, kOrigin, self->context->entry)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    // Links, dropped files and new windows never leave the page: addresses reach the browser only
    // through the open_link command.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// TRUE tells WebKit the menu has been dealt with, so none is shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // GDK reports double and triple clicks as extra events of other types; only plain presses are
    // kept.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        // Screen coordinates arrive as doubles and lose their fraction: 812.6 is kept as 812.
        self->last_press = {true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                            event->time};
    }
    return FALSE;  // the page sees the press as well
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no bridge yet: events wait until it says it is ready.
    if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(data)->channel.page_loading();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer data) {
    static_cast<GtkShell*>(data)->log(std::string("the page could not be loaded: ") + (uri ? uri : "") + ": " +
                                      error_text(err));
    // FALSE lets WebKit go on with its own handling of the failure; this handler only logs it.
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // An end requested through WebKit's API is no crash and must not use up the one reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
    // Comes before the reload, so that events wait for the new document instead of going to the
    // dead one.
    self->channel.page_loading();
    // The first crash makes the count 1 and reloads; the second makes it 2 and ends the launcher
    // with exit code 1, however much time lies between them. This keeps a page that crashes on
    // loading from reloading forever.
    if (++self->page_crashes == 1) {
        self->log(std::string("the page's web process ended (") + why + "): reloading the page");
        webkit_web_view_reload(v);
        return;
    }
    self->log(std::string("the page's web process ended again (") + why + "): closing the launcher");
    self->end_now(1);
}

#ifdef KESTRUM_SHELL_AUTOMATION
void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->win) gtk_widget_destroy(self->win);
}

// Hands the automation session the launcher's existing view instead of making another, so the test
// drives the real window.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkShell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const GOwner<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "kestrum-launcher");
    webkit_application_info_set_version(info.get(), 1, 0, 0);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// The view keeps its own references to the context, the bridge and the settings; the owners here
// let go of theirs as soon as it is made.
WebKitWebView* new_view(GtkShell* self) {
    // An ephemeral context keeps cookies, cache and page storage in memory only, so nothing of
    // them outlasts the process.
    const ObjectOwner<WebKitWebContext> web(webkit_web_context_new_ephemeral());
    // Registered on this very context, and before any load, or the page's address would have no
    // handler.
    webkit_web_context_register_uri_scheme(web.get(), kScheme, on_scheme_request, self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
    // WebKit gives a custom scheme no special standing by itself: this makes the page count as a
    // secure origin, and the next call lets the scheme take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef KESTRUM_SHELL_AUTOMATION
    if (self->options.automation) {
        webkit_web_context_set_automation_allowed(web.get(), TRUE);
        g_signal_connect(web.get(), "automation-started", G_CALLBACK(on_automation_started), self);
    }
#endif

    const ObjectOwner<WebKitUserContentManager> content = self->create_bridge();

    const ObjectOwner<WebKitSettings> settings(webkit_settings_new());
    // Outside automation builds the application object has already forced this option to false, so
    // developer tools and console output stay off.
    const gboolean automation = self->options.automation ? TRUE : FALSE;
    webkit_settings_set_enable_developer_extras(settings.get(), automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    // A small static page: software drawing paints the first frame sooner and costs less memory.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The context, the bridge's content manager and the automation flag can only be set at
    // construction, hence `g_object_new`. The new widget's reference is floating, so it is
    // returned raw for a container to sink.
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager",
                                        content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                        automation, nullptr));
}

}  // namespace

// Returns the view without storing it: the caller must set the `view` member before `load_page`.
// Handlers are connected before any load, so the first one is seen too.
WebKitWebView* GtkShell::create_view() {
    WebKitWebView* v = new_view(this);
    // Alpha 0 lets the transparent window show wherever the page paints nothing.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v, &clear);
    g_signal_connect(v, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(v, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(v, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(v, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(v, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(v, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(v, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
#ifdef KESTRUM_SHELL_AUTOMATION
    if (options.automation) g_signal_connect(v, "close", G_CALLBACK(on_view_close), this);
#endif
    return v;
}

void GtkShell::load_page() {
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + context->entry).c_str());
}

}  // namespace kestrum::shell::gtk
