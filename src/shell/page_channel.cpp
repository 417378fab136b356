#include "shell/page_channel.hpp"

#include <memory>
#include <utility>

#include "shell/router.hpp"

extern const unsigned char kestrum_bridge_js[];
extern const std::size_t kestrum_bridge_js_size;

namespace kestrum::shell {

std::string bridge_script(std::string_view transport) {
    std::string script = "(() => {\n'use strict';\n";
    script.append(reinterpret_cast<const char*>(kestrum_bridge_js), kestrum_bridge_js_size);
    script += '\n';
    script += transport;
    script += "\n})();\n";
    return script;
}

void PageChannel::receive(const std::optional<std::string>& kind, std::optional<std::string> cmd,
                          std::optional<std::string> args, Reply::Send send) {
    // The answer goes back on the UI thread, whichever thread gives it.
    auto shared = std::make_shared<Reply::Send>(std::move(send));
    Reply reply([this, shared](bool ok, std::string text) {
        if (carrier_.on_ui_thread()) {
            (*shared)(ok, std::move(text));
        } else {
            carrier_.post([shared, ok, text = std::move(text)]() mutable { (*shared)(ok, std::move(text)); });
        }
    });
    if (kind == "ready") {
        events_.set_page_ready(true);
        reply.ok("null");
        deliver_events();
        return;
    }
    if (kind != "invoke" || !cmd || !args) {
        reply.error("malformed command message");
        return;
    }
    commands_.push(std::move(*cmd), std::move(*args), std::move(reply));
    schedule_commands();
}

void PageChannel::emit(std::string_view event, std::string payload_json) {
    if (events_.push(event, std::move(payload_json))) carrier_.post([this] { deliver_events(); });
}

void PageChannel::resume() {
    commands_.resume();
    schedule_commands();
}

void PageChannel::schedule_commands() {
    if (commands_scheduled_ || commands_.empty() || router_ == nullptr) return;
    commands_scheduled_ = true;
    carrier_.post([this] {
        commands_scheduled_ = false;
        commands_.run(*router_);
    });
}

void PageChannel::deliver_events() {
    const auto batch = events_.take(carrier_.can_deliver());
    if (!batch.empty()) carrier_.deliver(batch);
}

}  // namespace kestrum::shell
