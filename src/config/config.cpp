/*
 * Turns the JSON configuration text into a PatcherConfig and refuses one that breaks the
 * launcher's rules. load_config_text decodes and then runs validate_config; check_config_document
 * does the same with a pass over the key names in between, and both put kInvalidEmbeddedConfig in
 * front of decoding and rule failures. validate_config stops at the first broken rule, so a
 * document with several mistakes reports them one at a time. patch_base_url and
 * parse_manifest_public_key serve it as checks, and also return the parsed value for callers that
 * need it.
 */
#include "config/config.hpp"

#include <algorithm>
#include <vector>

#include "common/hex.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/paths.hpp"

namespace kestrum::config {

namespace {

// Expects valid UTF-8, since next_code_point does not check it. A no-break space alone fails as
// invisible; "My\tServer" fails because a tab is a control character.
Status check_text(std::string_view key, std::string_view value) {
    bool has_visible = false;
    for (std::size_t i = 0; i < value.size();) {
        const char32_t c = next_code_point(value, i);
        if (is_control(c)) {
            // Clearing the flag lets the single test after the loop cover both faults, even when
            // visible characters came before the control character.
            has_visible = false;
            break;
        }
        if (!is_unicode_whitespace(c)) has_visible = true;
    }
    if (!has_visible) return fail(std::string(key) + " must be nonempty text without control characters");
    return {};
}

// Edits (insertions, deletions, substitutions) between two names, ASCII case ignored: a key written
// in the wrong case is the likeliest slip.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // One row of the edit-distance table is enough: before row i is computed, row[j] holds the
    // distance from the first i - 1 characters of a to the first j of b. Row 0 is j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, because the next column needs the previous row's value
            // as its diagonal.
            const std::size_t above = row[j];
            const bool same = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The match is exact, case included, so "hashconcurrency" is unknown although its distance to
// "hashConcurrency" is 0; it then gets that name as the suggestion. On a tie the earlier key wins.
Status check_known_key(std::string_view key) {
    const auto keys = config_keys();
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return {};
    std::string_view nearest;
    std::size_t best = std::string_view::npos;
    for (const std::string_view known : keys) {
        if (const std::size_t d = edit_distance(key, known); d < best) {
            best = d;
            nearest = known;
        }
    }
    // Beyond half the name it is another word, not a slip of this one.
    if (best * 2 <= std::max(key.size(), nearest.size())) {
        return fail("unknown key " + std::string(key) + " (did you mean " + std::string(nearest) + "?)");
    }
    return fail("unknown key " + std::string(key) + " (not a setting of the launcher)");
}

}  // namespace

// Key names are not checked here; that is left to check_config_document.
Result<PatcherConfig> load_config_text(std::string_view text) {
    auto config = json::from_json<PatcherConfig>(text, "configuration");
    if (!config) return fail(std::string(kInvalidEmbeddedConfig), std::move(config).error());
    if (auto st = validate_config(*config); !st) return fail(std::string(kInvalidEmbeddedConfig), std::move(st).error());
    return config;
}

// The names come from the same field list that json_fields() gives for PatcherConfig, so a field
// added there is known to the key check without a second list to maintain.
std::vector<std::string_view> config_keys() {
    return std::apply([](const auto&... field) { return std::vector<std::string_view>{field.name...}; },
                      PatcherConfig::json_fields());
}

Status check_config_document(std::string_view text) {
    auto config = json::from_json<PatcherConfig>(text, "configuration");
    if (!config) return fail(std::string(kInvalidEmbeddedConfig), std::move(config).error());
    // Before the rules: a misspelt patchBaseUrl would otherwise be reported as an empty address.
    // Parsed again for its member names, which the launcher's reading does not keep.
    KS_TRY_ASSIGN(const json::Tape tape, json::parse(text));
    json::Decoder d(tape);
    if (d.take().kind == json::Kind::Object) {  // the array form has no names to misspell
        while (d.peek().kind != json::Kind::End) {
            // Each turn takes one key and skips its value, which leaves the decoder at the next
            // key or at the End of the object. Only top-level names are compared.
            KS_TRY(check_known_key(d.text(d.take())));
            d.skip();
        }
    }
    if (auto st = validate_config(*config); !st) return fail(std::string(kInvalidEmbeddedConfig), std::move(st).error());
    return {};
}

Result<Url> patch_base_url(std::string_view text) {
    // Without the final slash, resolving a reference would replace the last path segment: "list"
    // against "/game" gives "/list", against "/game/" it gives "/game/list". Empty text becomes
    // "/", which has no scheme and is not an absolute URL.
    std::string with_slash(text);
    if (with_slash.empty() || with_slash.back() != '/') with_slash += '/';
    auto url = Url::parse(with_slash);
    if (!url) return fail("patchBaseUrl is not a valid URL", std::move(url).error());
    return url;
}

Result<core::PublicKey> parse_manifest_public_key(std::string_view text) {
    auto bytes = hex_decode(trim_unicode_whitespace(text));
    if (!bytes) return fail("manifestPublicKey is not hex", std::move(bytes).error());
    // Has to precede the copy below, as std::copy does not check the room in key.bytes.
    if (bytes->size() != 32) return fail("manifestPublicKey must be 32 bytes (64 hex characters)");
    core::PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    // Not every 32-byte value encodes a point on the curve, so the right length alone does not
    // make a key.
    if (!core::ed25519_point_decodes(key.bytes)) return fail("manifestPublicKey is not a valid ed25519 key");
    return key;
}

Status validate_config(const PatcherConfig& c) {
    KS_TRY(check_text("serverName", c.server_name));
    KS_TRY(check_text("launcherName", c.launcher_name));
    KS_TRY(check_text("companyName", c.company_name));
    KS_TRY(check_text("appIdentifier", c.app_identifier));
    // The page's links go to the desktop's URL handler as they are.
    for (const auto& [key, url] : {std::pair{"homepageUrl", &c.homepage_url}, std::pair{"discordUrl", &c.discord_url}}) {
        // Both links are optional: an empty one passes.
        if (!url->empty() && !is_web_link(*url)) return fail(std::string(key) + " must be an https address");
    }

    KS_TRY_ASSIGN(const core::RelPath exe, core::validate_relative_path(c.launcher_executable));
    // The path check alone would accept "bin/launcher.exe"; the segment count limits the value to
    // a bare file name.
    if (exe.segments().size() != 1 || !ends_with_ignore_ascii_case(c.launcher_executable, ".exe")) {
        return fail("launcherExecutable must be a single .exe file name");
    }
    // Compared without case because Windows file names normally ignore it: "Game.exe" and
    // "game.exe" would be one file.
    if (equals_ignore_ascii_case(c.launcher_executable, c.binary_name) ||
        equals_ignore_ascii_case(c.launcher_executable, c.config_name)) {
        return fail("launcherExecutable must differ from the game and settings executables");
    }

    // Parsed only to check it; the config keeps the version as text.
    if (auto v = parse_semver(c.launcher_version); !v) {
        return fail("launcherVersion must be valid semver", std::move(v).error());
    }
    KS_TRY(core::validate_relative_path(c.icon_path));

    KS_TRY_ASSIGN(const Url base, patch_base_url(c.patch_base_url));
    const std::string scheme = base.scheme();
    // allowInsecureHttp admits plain http and nothing else; another scheme such as ftp fails with
    // or without it.
    if (!(scheme == "https" || (scheme == "http" && c.allow_insecure_http))) {
        return fail("patchBaseUrl must use HTTPS unless allowInsecureHttp is explicitly enabled");
    }

    // The limits here and below are inclusive, and zero is refused for all three counts.
    if (c.download_concurrency < 1 || c.download_concurrency > 16) {
        return fail("downloadConcurrency must be between 1 and 16");
    }
    if (c.hash_concurrency < 1 || c.hash_concurrency > 8) return fail("hashConcurrency must be between 1 and 8");
    if (c.download_retries < 1 || c.download_retries > 10) return fail("downloadRetries must be between 1 and 10");

    KS_TRY(core::validate_relative_path(c.binary_name));
    KS_TRY(core::validate_relative_path(c.config_name));
    if (auto key = parse_manifest_public_key(c.manifest_public_key); !key) {
        return fail("manifestPublicKey must hold the Publisher's ed25519 public key", std::move(key).error());
    }
    // An empty clientDirectory is allowed, so it must skip the path check.
    if (!c.client_directory.empty()) KS_TRY(core::validate_relative_path(c.client_directory));
    return {};
}

}  // namespace kestrum::config
