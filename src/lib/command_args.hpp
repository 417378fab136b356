/*
 * Gives each command that takes arguments a plain struct whose json_fields table maps the page's
 * key names to members, with `req` for required keys and `opt` for those that may be absent.
 */
#pragma once
// The arguments of the page's commands, as the router reads them from the page's JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.hpp"

namespace kestrum::lib {

struct StartPatchArgs {
    bool force_verify = false;
    static constexpr auto json_fields() { return std::tuple{json::req("forceVerify", &StartPatchArgs::force_verify)}; }
};

struct LaunchGameArgs {
    // launch_game accepts only 1 and 2, so the initial 0 can never start a client.
    std::uint8_t instances = 0;
    static constexpr auto json_fields() { return std::tuple{json::req("instances", &LaunchGameArgs::instances)}; }
};

struct OpenLinkArgs {
    std::string link;
    // Read only when `link` is "news", as a zero-based position in the last stored status.
    std::optional<std::uint64_t> index;
    static constexpr auto json_fields() {
        return std::tuple{json::req("link", &OpenLinkArgs::link), json::opt("index", &OpenLinkArgs::index)};
    }
};

struct RequestCloseArgs {
    bool force = false;
    // When absent, request_close asks its default question.
    std::optional<std::string> question;
    static constexpr auto json_fields() {
        return std::tuple{json::req("force", &RequestCloseArgs::force),
                          json::opt("question", &RequestCloseArgs::question)};
    }
};

struct WindowActionArgs {
    std::string action;
    static constexpr auto json_fields() { return std::tuple{json::req("action", &WindowActionArgs::action)}; }
};

}  // namespace kestrum::lib
