#pragma once
// The page's commands by name, with their arguments converted before any handler runs: an unknown
// command, a missing argument, a value of the wrong JSON type or out of range is answered with an
// error here and never reaches the launcher.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.hpp"
#include "shell/shell.hpp"

namespace kestrum::shell {

// A command without arguments still takes an object (its members are ignored).
struct NoArgs {
    static constexpr auto json_fields() { return std::tuple{}; }
};

class CommandRouter {
public:
    // A command's argument names, each true when it is required.
    using Arguments = std::map<std::string, bool, std::less<>>;

    // Args is a type described for the JSON reader; its required members are the command's
    // required arguments.
    template <class Args>
    void add(std::string name, std::function<void(Args, Reply)> handler) {
        Arguments& arguments = signatures_[name];
        arguments.clear();
        std::apply([&](const auto&... f) { (arguments.emplace(std::string(f.name), f.required), ...); },
                   Args::json_fields());
        handlers_[name] = [name, handler = std::move(handler)](std::string_view args_json, Reply reply) {
            auto args = json::from_json<Args>(args_json.empty() ? std::string_view("{}") : args_json,
                                              "arguments");
            if (!args) {
                reply.error("invalid arguments for command `" + name + "`: " + args.error().chain());
                return;
            }
            handler(std::move(*args), std::move(reply));
        };
    }

    // Runs the command on the calling thread; its handler answers through `reply`, now or later.
    void dispatch(std::string_view name, std::string_view args_json, Reply reply) const;

    bool has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

    // Every command by name with its arguments: what the page may send, which the tests hold to
    // the page's contract file.
    const std::map<std::string, Arguments, std::less<>>& signatures() const { return signatures_; }

private:
    std::map<std::string, std::function<void(std::string_view, Reply)>, std::less<>> handlers_;
    std::map<std::string, Arguments, std::less<>> signatures_;
};

}  // namespace kestrum::shell
