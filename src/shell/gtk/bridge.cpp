// The bridge between the page and the launcher over WebKit's script message handler: the shared
// bridge script with its WebKit transport, the page's messages with their replies, and the events
// sent to it.
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/gtk/g_owner.hpp"
#include "shell/gtk/gtk_shell.hpp"

extern const unsigned char kestrum_bridge_transport_js[];
extern const std::size_t kestrum_bridge_transport_js_size;

namespace kestrum::shell::gtk {
namespace {

constexpr const char* kChannel = "kestrum";

// A reply WebKit is waiting for, answered and released on the UI thread only.
class NativeReply {
public:
    // Whichever thread drops the last copy, WebKit's objects are let go on the UI thread.
    static std::shared_ptr<NativeReply> make(WebKitScriptMessageReply* reply, JSCContext* context) {
        // The last copy may die on a worker thread, so the deleter posts the delete instead of
        // running it in place.
        return std::shared_ptr<NativeReply>(new NativeReply(reply, context),
                                            [](NativeReply* native) { on_ui_thread([native] { delete native; }); });
    }

    void answer(bool ok, const std::string& text) {
        if (ok) {
            // The text goes back as a JavaScript string, not a parsed value, so JSON in it is
            // still text on the page's side.
            const ObjectOwner<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
            webkit_script_message_reply_return_value(reply_.get(), value.get());
        } else {
            webkit_script_message_reply_return_error_message(reply_.get(), text.c_str());
        }
    }

private:
    // Both pointers are borrowed from the signal, so a reference is taken on each: the answer may
    // come long after the handler has returned.
    NativeReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : context_(static_cast<JSCContext*>(g_object_ref(context))), reply_(webkit_script_message_reply_ref(reply)) {}

    // Declared in this order so the reply goes before its context.
    ObjectOwner<JSCContext> context_;
    GOwner<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
};

std::string quote_js(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // A raw line break would end the string literal and break the whole script, so control
        // characters are dropped. Without the cast, UTF-8 bytes from 0x80 up would be negative
        // where char is signed, and be dropped too.
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    out += '"';
    return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto native = NativeReply::make(reply, jsc_value_get_context(value));
    auto property = [value](const char* name) -> std::optional<std::string> {
        if (!jsc_value_is_object(value)) return std::nullopt;
        const ObjectOwner<JSCValue> v(jsc_value_object_get_property(value, name));
        std::optional<std::string> out;
        if (jsc_value_is_string(v.get())) {
            const CharsOwner text(jsc_value_to_string(v.get()));
            out = text ? text.get() : "";
        }
        return out;
    };
    self->channel.receive(property("kind"), property("cmd"), property("args"),
                          [native](bool ok, std::string text) { native->answer(ok, text); });
    return TRUE;
}

}  // namespace

ObjectOwner<WebKitUserContentManager> GtkShell::create_bridge() {
    ObjectOwner<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kChannel, nullptr);
    g_signal_connect(content.get(), (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_message), this);
    const std::string bridge = bridge_script(
        {reinterpret_cast<const char*>(kestrum_bridge_transport_js), kestrum_bridge_transport_js_size});
    const std::string allow = std::string(kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const GOwner<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
        nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    return content;
}

void GtkShell::emit(std::string_view event, std::string payload_json) { channel.emit(event, std::move(payload_json)); }

void GtkShell::post(std::function<void()> fn) {
    // At the priority of input, not of idle work: a command must not wait behind painting.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::deliver(const std::vector<PageChannel::Event>& batch) {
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
            ErrorOwner err;
            auto* view = WEBKIT_WEB_VIEW(source);
            // The script's value is not wanted: released at once.
            ObjectOwner<JSCValue>{webkit_web_view_evaluate_javascript_finish(view, result, err.out())};
            if (err) static_cast<GtkShell*>(data)->log("cannot deliver an event to the page: " + error_text(err.get()));
        },
        this);
}

}  // namespace kestrum::shell::gtk
