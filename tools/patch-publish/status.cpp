/*
 * Turns a publisher's state, messages and news into a status document and puts it, signed, into a
 * patch tree. Input passes through make_status first, which checks every text and link and fails
 * on the first one it refuses. Its result goes to publish_status, which serialises it and writes
 * document and signature side by side. Nothing is written until the checks have passed, provided
 * callers keep that order.
 */
#include "status.hpp"

#include "common/json.hpp"
#include "platform/file_util.hpp"
#include "common/text.hpp"
#include "core/signature.hpp"
#include "platform/fs.hpp"
#include "common/path_text.hpp"

namespace kestrum::publish {

namespace {

// A max_chars of 0 means no length limit. Otherwise the text is cut to the limit and compared by
// size: with a limit of 160, a text of 161 characters comes back shorter and is refused. UTF-8 is
// checked first because counting characters relies on it.
Status check_text(std::string_view what, std::string_view text, std::size_t max_chars) {
    if (!is_valid_utf8(text)) return fail(std::string(what) + " is not valid UTF-8");
    if (max_chars > 0 && status::first_chars(text, max_chars).size() < text.size()) {
        return fail(std::string(what) + " is longer than the " + std::to_string(max_chars) +
                    " characters the launcher shows");
    }
    return {};
}

}  // namespace

Result<status::ServerStatus> make_status(const StatusOptions& o) {
    status::ServerStatus s;
    // An empty state is accepted and means that none is announced.
    if (!o.state.empty() && o.state != "online" && o.state != "maintenance" && o.state != "offline") {
        return fail("state must be online, maintenance or offline, not '" + o.state + "'");
    }
    s.state = o.state;
    KS_TRY(check_text("the Romanian message", o.message_ro, status::kMaxMessageChars));
    KS_TRY(check_text("the English message", o.message_en, status::kMaxMessageChars));
    s.message_ro = o.message_ro;
    s.message_en = o.message_en;
    if (o.news.size() > status::kMaxNewsItems) {
        return fail(std::to_string(o.news.size()) + " news items given; the launcher shows the first " +
                    std::to_string(status::kMaxNewsItems));
    }
    for (const std::string& item : o.news) {
        // Starting with one empty part gives one part more than there are bars. An item ending in
        // a bar, such as date|ro|en|, still has four parts, the last an empty url; a bar inside a
        // title makes five and is refused.
        std::vector<std::string> parts{""};
        for (char c : item) {
            if (c == '|') parts.emplace_back(); else parts.back() += c;
        }
        if (parts.size() != 4) return fail("news item '" + item + "' is not \"date|title ro|title en|url\"");
        KS_TRY(check_text("news item '" + item + "'", item, 0));
        const std::string& url = parts[3];
        if (!url.empty() && (url.size() <= 8 || !url.starts_with("https://"))) {
            return fail("the link of news item '" + item + "' must be an https:// address; the launcher opens no other");
        }
        s.news.push_back({parts[0], parts[1], parts[2], url});
    }
    return s;
}

Status publish_status(const std::filesystem::path& tree, const status::ServerStatus& status, std::uint64_t created,
                      const core::SecretKey& key) {
    KS_TRY_ASSIGN(const auto info, platform::file_info(tree / "files.json", platform::Follow::Yes));
    // Keeps a mistyped directory from receiving a stray status document.
    if (!info.is_regular()) return fail(path_to_utf8(tree) + " is not a patch tree (it has no files.json)");
    // Serialised once: the signature must cover the same text that is written.
    const std::string document = json::to_json(status);
    KS_TRY(platform::write_json_text(tree / status::kStatusDocument, document));
    return platform::write_json_text(tree / (std::string(status::kStatusDocument) + ".sig"),
                           core::sign_document(document, status::kStatusKind, created, key));
}

}  // namespace kestrum::publish
