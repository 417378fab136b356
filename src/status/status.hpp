#pragma once
// The server status and news that the publisher signs beside the manifests, trimmed to what the
// page shows; and the client's language.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "transfer/patch_tree.hpp"

namespace kestrum::status {

struct NewsItem {
    std::string date;
    std::string title_ro;
    std::string title_en;
    std::string url;

    static constexpr auto json_fields() {
        using N = NewsItem;
        return std::tuple{json::opt("date", &N::date), json::opt("titleRo", &N::title_ro),
                          json::opt("titleEn", &N::title_en), json::opt("url", &N::url)};
    }
};

struct ServerStatus {
    std::string state;
    std::string message_ro;
    std::string message_en;
    std::vector<NewsItem> news;

    static constexpr auto json_fields() {
        using S = ServerStatus;
        return std::tuple{json::opt("state", &S::state), json::opt("messageRo", &S::message_ro),
                          json::opt("messageEn", &S::message_en), json::opt("news", &S::news)};
    }
};

inline constexpr const char* kStatusDocument = "status.json";
inline constexpr const char* kStatusKind = "status";
inline constexpr std::size_t kMaxMessageChars = 160;
inline constexpr std::size_t kMaxNewsItems = 3;
inline constexpr std::string_view kIgnoredPrefix = "status.json ignored: ";

// The first `max` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max);

// What the page may show: a known state or none, messages of at most 160 characters, the first
// three news items.
ServerStatus process_status(ServerStatus status);

// The signed status document from the patch server, processed; nullopt when the server has none.
// A new HTTP client is built for every request.
Result<std::optional<ServerStatus>> request_status(const config::PatcherConfig& config,
                                                   const transfer::Sleeper& sleep = transfer::real_sleeper());

// "ro" or "en" from the last word of the client's "locale.cfg"; "ro" whenever that cannot tell.
std::string read_client_language(const std::filesystem::path& client_dir);
// The same for the file's text.
std::string client_language_of(std::string_view text);

}  // namespace kestrum::status
