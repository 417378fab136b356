// The bridge between the page and the launcher over WebView2's web messages: the shared bridge
// script with its WebView2 transport, the page's messages with their replies, and the events sent
// to it.
#include <cstdint>

#include "common/json.hpp"
#include "shell/win32/win32_shell.hpp"

namespace kestrum::shell::win32 {
namespace {

// What the transport sends: the bridge's message with the id its reply must carry.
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

// Only the page's own documents reach the launcher: "https://kestrum.invalid/..." exactly.
bool from_page(std::wstring_view source) {
    return source.size() > kOrigin.size() && source.substr(0, kOrigin.size()) == kOrigin &&
           source[kOrigin.size()] == L'/';
}

}  // namespace

void Win32Shell::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoText source;
    if (FAILED(args->get_Source(source.out())) || !from_page(source.get())) return;
    CoText text;
    if (FAILED(args->get_WebMessageAsJson(text.out()))) return;
    auto message = json::from_json<Incoming>(narrow(text.get()), "message");
    if (!message) {
        log("a malformed message from the page: " + message.error().chain());
        return;
    }
    const std::uint64_t id = message->id;
    const std::uint64_t sent_by = document;
    channel.receive(message->kind, std::move(message->cmd), std::move(message->args),
                    [this, id, sent_by](bool ok, std::string reply) {
                        if (!view || document != sent_by) return;
                        const std::wstring json = widen(reply_message(id, ok, reply));
                        if (FAILED(view->PostWebMessageAsJson(json.c_str()))) log("cannot send a reply to the page");
                    });
}

void Win32Shell::deliver(const std::vector<PageChannel::Event>& batch) {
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
