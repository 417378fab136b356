// status.json, the server status and news: what the page gets has a known state or none, messages
// that are the first 160 characters of the published ones, and the first three news items.
#include <algorithm>
#include <string>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "status/status.hpp"

namespace {

using namespace kestrum;

std::size_t code_points(std::string_view valid_utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < valid_utf8.size(); ++n) (void)next_code_point(valid_utf8, i);
    return n;
}

void check_message(const std::string& shown, const std::string& published) {
    FUZZ_CHECK(published.starts_with(shown), shown);
    FUZZ_CHECK(is_valid_utf8(shown), shown);
    const std::size_t n = code_points(shown);
    FUZZ_CHECK(n <= status::kMaxMessageChars, shown);
    FUZZ_CHECK(shown == published || n == status::kMaxMessageChars, "a message was cut short: " + shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    // Any bytes: a prefix at most `max` sequences long, never splitting a valid one.
    const std::string_view head = status::first_chars(text, 7);
    FUZZ_CHECK(text.starts_with(head) && (head.size() == text.size() || head.size() >= 7), "first_chars");
    FUZZ_CHECK(!is_valid_utf8(text) || is_valid_utf8(head), "first_chars split a character");

    const auto published = json::from_json<status::ServerStatus>(text, "status");
    if (!published) return 0;
    const status::ServerStatus shown = status::process_status(*published);
    FUZZ_CHECK(shown.state.empty() || shown.state == "online" || shown.state == "maintenance" ||
                   shown.state == "offline",
               shown.state);
    FUZZ_CHECK(shown.state.empty() || shown.state == published->state, shown.state);
    check_message(shown.message_ro, published->message_ro);
    check_message(shown.message_en, published->message_en);
    FUZZ_CHECK(shown.news.size() == std::min(published->news.size(), status::kMaxNewsItems), "news count");
    for (std::size_t i = 0; i < shown.news.size(); ++i) {
        FUZZ_CHECK(json::to_json(shown.news[i]) == json::to_json(published->news[i]), "news item changed");
    }
    return 0;
}
