/*
 * Turns the JSON configuration into a PatcherConfig and checks it before any caller sees it.
 * load_config passes the embedded bytes to load_config_text, which parses them and then runs
 * validate_config. patch_base_url and parse_manifest_public_key do double duty: validation calls
 * them as checks and drops their results, and code that needs the parsed URL or key calls them
 * again.
 */
#include "config/config.hpp"

#include <algorithm>

#include "common/hex.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/paths.hpp"

extern const unsigned char kestrum_patcher_config[];
extern const std::size_t kestrum_patcher_config_size;

namespace kestrum::config {

namespace {

// Empty text and text of white space alone both leave has_visible false. A control character
// clears it and stops the loop, so "a", tab, "b" fails with the same message. The value must be
// valid UTF-8, as next_code_point does not check it.
Status check_text(std::string_view key, std::string_view value) {
    bool has_visible = false;
    for (std::size_t i = 0; i < value.size();) {
        const char32_t c = next_code_point(value, i);
        if (is_control(c)) {
            has_visible = false;
            break;
        }
        if (!is_unicode_whitespace(c)) has_visible = true;
    }
    if (!has_visible) return fail(std::string(key) + " must be nonempty text without control characters");
    return {};
}

}  // namespace

std::string_view embedded_config_text() {
    // The view covers the program's own static array without copying it, so it stays valid for the
    // whole run. The length comes from the size constant; no terminating NUL is needed.
    return {reinterpret_cast<const char*>(kestrum_patcher_config), kestrum_patcher_config_size};
}

Result<PatcherConfig> load_config() { return load_config_text(embedded_config_text()); }

Result<PatcherConfig> load_config_text(std::string_view text) {
    auto config = json::from_json<PatcherConfig>(text, "configuration");
    if (!config) return fail(std::string(kInvalidEmbeddedConfig), std::move(config).error());
    if (auto st = validate_config(*config); !st) return fail(std::string(kInvalidEmbeddedConfig), std::move(st).error());
    return config;
}

Result<Url> patch_base_url(std::string_view text) {
    std::string with_slash(text);
    // Without the final slash, resolving a reference would replace the last path segment: "z"
    // against "/x" gives "/z", but against "/x/" it gives "/x/z".
    if (with_slash.empty() || with_slash.back() != '/') with_slash += '/';
    auto url = Url::parse(with_slash);
    if (!url) return fail("patchBaseUrl is not a valid URL", std::move(url).error());
    return url;
}

Result<core::PublicKey> parse_manifest_public_key(std::string_view text) {
    auto bytes = hex_decode(trim_unicode_whitespace(text));
    if (!bytes) return fail("manifestPublicKey is not hex", std::move(bytes).error());
    // Has to precede the copy, which writes as many bytes as were decoded.
    if (bytes->size() != 32) return fail("manifestPublicKey must be 32 bytes (64 hex characters)");
    core::PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
    // Not every 32-byte value encodes a point on the curve, so a mistyped key can have the right
    // length and still be refused here.
    if (!core::ed25519_point_decodes(key.bytes)) return fail("manifestPublicKey is not a valid ed25519 key");
    return key;
}

// Checking stops at the first broken rule, so the order of the steps decides which message a
// configuration with several mistakes produces.
Status validate_config(const PatcherConfig& c) {
    KS_TRY(check_text("serverName", c.server_name));
    KS_TRY(check_text("launcherName", c.launcher_name));
    KS_TRY(check_text("companyName", c.company_name));
    KS_TRY(check_text("appIdentifier", c.app_identifier));
    // The page's links go to the desktop's URL handler as they are.
    for (const auto& [key, url] : {std::pair{"homepageUrl", &c.homepage_url}, std::pair{"discordUrl", &c.discord_url}}) {
        // Both links are optional: an empty one is skipped.
        if (!url->empty() && !is_web_link(*url)) return fail(std::string(key) + " must be an https address");
    }

    KS_TRY_ASSIGN(const core::RelPath exe, core::validate_relative_path(c.launcher_executable));
    // A single segment rules out subdirectories, so "bin/launcher.exe" fails. The extension may be
    // in either case.
    if (exe.segments().size() != 1 || !ends_with_ignore_ascii_case(c.launcher_executable, ".exe")) {
        return fail("launcherExecutable must be a single .exe file name");
    }
    // Compared without regard to case because Windows file names usually ignore it: "Game.exe" and
    // "game.EXE" would be the same file there.
    if (equals_ignore_ascii_case(c.launcher_executable, c.binary_name) ||
        equals_ignore_ascii_case(c.launcher_executable, c.config_name)) {
        return fail("launcherExecutable must differ from the game and settings executables");
    }

    if (auto v = parse_semver(c.launcher_version); !v) {
        return fail("launcherVersion must be valid semver", std::move(v).error());
    }
    KS_TRY(core::validate_relative_path(c.icon_path));

    KS_TRY_ASSIGN(const Url base, patch_base_url(c.patch_base_url));
    const std::string scheme = base.scheme();
    // scheme() returns lower case, so "HTTPS" in the configuration passes too. allowInsecureHttp
    // admits plain http and nothing else; other schemes fail even when it is set.
    if (!(scheme == "https" || (scheme == "http" && c.allow_insecure_http))) {
        return fail("patchBaseUrl must use HTTPS unless allowInsecureHttp is explicitly enabled");
    }

    if (c.download_concurrency < 1 || c.download_concurrency > 16) {
        return fail("downloadConcurrency must be between 1 and 16");
    }
    if (c.hash_concurrency < 1 || c.hash_concurrency > 8) return fail("hashConcurrency must be between 1 and 8");
    if (c.download_retries < 1 || c.download_retries > 10) return fail("downloadRetries must be between 1 and 10");

    // Unlike launcherExecutable, these two are not limited to one segment.
    KS_TRY(core::validate_relative_path(c.binary_name));
    KS_TRY(core::validate_relative_path(c.config_name));
    if (auto key = parse_manifest_public_key(c.manifest_public_key); !key) {
        return fail("manifestPublicKey must hold the Publisher's ed25519 public key", std::move(key).error());
    }
    // Empty is allowed and makes resolve_client_dir use the launcher directory itself.
    if (!c.client_directory.empty()) KS_TRY(core::validate_relative_path(c.client_directory));
    return {};
}

}  // namespace kestrum::config
