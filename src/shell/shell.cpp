/*
 * Holds the parts of the shell that need no desktop: asset lookup, content types, the navigation
 * rule and the way from a page command to its answer. A command goes from dispatch to its
 * registered handler together with a Reply. Copies of that Reply share one State, which lets a
 * single answer through to send.
 */
#include "shell/shell.hpp"

#include <atomic>
#include <mutex>

#include "shell/router.hpp"

namespace kestrum::shell {

const Asset* AppContext::find_asset(std::string_view path) const {
    for (const Asset& a : assets) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

std::string_view content_type_for(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
        {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const Type& t : kTypes) {
        // The comparison is case-sensitive: "a.PNG" matches no entry and gets the fallback type.
        if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.type;
    }
    return "application/octet-stream";
}

struct Reply::State {
    Send send;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string text) {
        // The exchange sets the flag and reads its old value in one step, so of two threads
        // answering at once just one calls send.
        if (answered.exchange(true)) return;
        send(ok, std::move(text));
    }
    ~State() {
        if (!answered.load()) send(false, "command dropped without a reply");
    }
};

Reply::Reply(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void Reply::ok(std::string json) const { state_->answer(true, std::move(json)); }
void Reply::error(std::string message) const { state_->answer(false, std::move(message)); }
bool Reply::answered() const { return state_->answered.load(); }

void CommandRouter::dispatch(std::string_view name, std::string_view args_json, Reply reply) const {
    const auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        reply.error("unknown command `" + std::string(name) + "`");
        return;
    }
    it->second(args_json, std::move(reply));
}

bool is_page_document(std::string_view uri, std::string_view origin, std::string_view entry) {
    if (!uri.starts_with(origin) || uri.size() == origin.size() || uri[origin.size()] != '/') return false;
    std::string_view path = uri.substr(origin.size() + 1);
    // "index.html?a#b" is cut to "index.html"; without a query or fragment the search gives npos
    // and the whole path stays.
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() || path == entry;
}

}  // namespace kestrum::shell
