#include "status/status.hpp"

#include "common/text.hpp"
#include "core/ed25519.hpp"
#include "transfer/signed_fetch.hpp"
#include "platform/fs.hpp"
#include "transfer/http.hpp"

namespace kestrum::status {

namespace {
// Far more than any language file holds; a larger one is not one.
constexpr std::uint64_t kMaxLocaleBytes = 64 * 1024;
}  // namespace

std::string_view first_chars(std::string_view text, std::size_t max) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max && i < text.size(); ++n) {
        const std::size_t len = utf8_sequence_length(text, i);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

ServerStatus process_status(ServerStatus status) {
    if (status.state != "online" && status.state != "maintenance" && status.state != "offline") status.state.clear();
    status.message_ro = std::string(first_chars(status.message_ro, kMaxMessageChars));
    status.message_en = std::string(first_chars(status.message_en, kMaxMessageChars));
    if (status.news.size() > kMaxNewsItems) status.news.resize(kMaxNewsItems);
    return status;
}

Result<std::optional<ServerStatus>> request_status(const config::PatcherConfig& config, const transfer::Sleeper& sleep) {
    KS_TRY_ASSIGN(auto client, transfer::build_http_client(config));
    KS_TRY_ASSIGN(const auto key, config::parse_manifest_public_key(config.manifest_public_key));
    KS_TRY_ASSIGN(const auto base, config::patch_base_url(config.patch_base_url));
    // The document and its signature are asked for at once: one round trip for both where the
    // server publishes a status, two refusals at once where it does not.
    const transfer::SignedPrefetch::Wanted wanted[] = {{std::string(kStatusDocument), true}};
    KS_TRY_ASSIGN(auto asked, transfer::SignedPrefetch::fetch(client, base, wanted));
    KS_TRY_ASSIGN(auto document, transfer::fetch_signed_document(kStatusDocument, kStatusKind, false, base, *client, key,
                                                                 sleep, asked.take(kStatusDocument)));
    if (!document) return std::optional<ServerStatus>{};
    KS_TRY_ASSIGN(auto status, json::from_json<ServerStatus>(document->bytes, "status"));
    return std::optional<ServerStatus>(process_status(std::move(status)));
}

std::string read_client_language(const std::filesystem::path& client_dir) {
    auto text = platform::read_file(client_dir / "locale.cfg", kMaxLocaleBytes);
    if (!text) return "ro";
    return client_language_of(*text);
}

std::string client_language_of(std::string_view s) {
    if (!is_valid_utf8(s)) return "ro";
    // The last word: the text after the last run of white space, ignoring white space at the end.
    std::size_t word_start = 0, word_end = 0, i = 0;
    bool in_word = false;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t c = next_code_point(s, i);
        if (is_unicode_whitespace(c)) {
            if (in_word) word_end = at;
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            word_start = at;
        }
    }
    if (in_word) word_end = s.size();
    if (word_end <= word_start) return "ro";
    return ascii_lowercase(s.substr(word_start, word_end - word_start)) == "ro" ? "ro" : "en";
}

}  // namespace kestrum::status
