// The bridge between the page and the launcher: the shared bridge script over WebView2's message
// channel, the page's commands with their replies, and the events sent to it.
#include <cstdint>

#include "common/json.hpp"
#include "shell/win32/win32_shell.hpp"

extern const unsigned char kestrum_shell_bridge_js[];
extern const std::size_t kestrum_shell_bridge_js_size;

namespace kestrum::shell::win32 {
namespace {

// The shared bridge script talks to `window.webkit.messageHandlers.kestrum`, whose postMessage
// returns a promise of the reply. It runs here unchanged, with `window` standing for a view of the
// real one that adds that channel over chrome.webview: calls carry an id, and the native side
// answers {id, ok, value} or sends {events: [[name, payload], ...]}. The page itself never sees
// a `webkit` member.
constexpr std::string_view kPrologue = R"js(((window) => {
)js";
constexpr std::string_view kEpilogue = R"js(
})((() => {
  'use strict';
  const page = window;
  const webview = page.chrome.webview;
  const waiting = new Map();
  let next = 0;
  webview.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || typeof message !== 'object') return;
    if (Array.isArray(message.events)) {
      page.kestrum.__dispatch(message.events);
      return;
    }
    const call = waiting.get(message.id);
    if (!call) return;
    waiting.delete(message.id);
    if (message.ok) call.resolve(message.value); else call.reject(new Error(String(message.value)));
  });
  const channel = {
    postMessage(message) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        waiting.set(id, { resolve, reject });
        webview.postMessage(Object.assign({}, message, { id }));
      });
    },
  };
  const webkit = Object.freeze({ messageHandlers: Object.freeze({ kestrum: channel }) });
  return new Proxy(page, { get: (target, key) => (key === 'webkit' ? webkit : Reflect.get(target, key)) });
})());
)js";

struct Incoming {
    std::uint64_t id = 0;
    std::optional<std::string> kind;
    std::optional<std::string> cmd;
    std::optional<std::string> args;
    static constexpr auto json_fields() {
        return std::tuple{json::req("id", &Incoming::id), json::opt("kind", &Incoming::kind),
                          json::opt("cmd", &Incoming::cmd), json::opt("args", &Incoming::args)};
    }
};

std::string reply_message(std::uint64_t id, bool ok, std::string_view text) {
    json::Writer w;
    w.begin_object();
    w.key("id");
    w.unsigned_int(id);
    w.key("ok");
    w.boolean(ok);
    w.key("value");
    w.string(text);
    w.end_object();
    return w.take();
}

}  // namespace

std::wstring Win32Shell::bridge_script() const {
    std::string script(kPrologue);
    script.append(reinterpret_cast<const char*>(kestrum_shell_bridge_js), kestrum_shell_bridge_js_size);
    script += kEpilogue;
    return widen(script);
}

void Win32Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoText source;
    args->get_Source(source.out());
    const std::wstring_view from = source.get();
    // Only the page's own documents reach the launcher.
    if (from.substr(0, kOrigin.size()) != kOrigin || from.size() == kOrigin.size() || from[kOrigin.size()] != L'/') {
        return;
    }
    CoText text;
    if (FAILED(args->get_WebMessageAsJson(text.out()))) return;
    auto message = json::from_json<Incoming>(narrow(text.get()), "message");
    if (!message) {
        log("a malformed message from the page: " + message.error().chain());
        return;
    }
    const std::uint64_t id = message->id;
    const std::uint64_t sent_by = document;
    Reply answer([this, id, sent_by](bool ok, std::string reply) {
        auto send = [this, id, sent_by, ok, reply = std::move(reply)] {
            if (!view || document != sent_by) return;
            const std::wstring json = widen(reply_message(id, ok, reply));
            if (FAILED(view->PostWebMessageAsJson(json.c_str()))) log("cannot send a reply to the page");
        };
        if (on_ui_thread()) {
            send();
        } else {
            post(std::move(send));
        }
    });
    if (message->kind == "ready") {
        events.set_page_ready(true);
        answer.ok("null");
        deliver_events();
        return;
    }
    if (message->kind != "invoke" || !message->cmd || !message->args) {
        answer.error("malformed command message");
        return;
    }
    commands.push(std::move(*message->cmd), std::move(*message->args), std::move(answer));
    schedule_commands();
}

void Win32Shell::emit(std::string_view event, std::string payload_json) {
    if (events.push(event, std::move(payload_json))) post([this] { deliver_events(); });
}

void Win32Shell::schedule_commands() {
    if (commands_scheduled || commands.empty()) return;
    HWND w = hwnd.load();
    if (w == nullptr) return;
    commands_scheduled = PostMessageW(w, kCommandsMessage, 0, 0) != FALSE;
}

void Win32Shell::deliver_events() {
    const auto batch = events.take(view != nullptr);
    if (batch.empty()) return;
    json::Writer w;
    w.begin_object();
    w.key("events");
    w.begin_array();
    for (const auto& [event, payload] : batch) {
        w.begin_array();
        w.string(event);
        w.raw(payload);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    const std::wstring json = widen(w.take());
    if (FAILED(view->PostWebMessageAsJson(json.c_str()))) log("cannot deliver an event to the page");
}

}  // namespace kestrum::shell::win32
