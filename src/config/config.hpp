#pragma once
// The publisher's configuration, compiled into the launcher and validated on every load.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "core/ed25519.hpp"

namespace kestrum::config {

struct PatcherConfig {
    std::string server_name;
    std::string launcher_name;
    std::string launcher_executable;
    std::string launcher_version;
    std::string company_name;
    std::string app_identifier;
    std::string icon_path;
    std::string patch_base_url;
    bool allow_insecure_http = false;
    std::string binary_name;
    std::string config_name;
    std::string client_directory;
    std::string homepage_url;
    std::string discord_url;
    std::vector<std::string> launch_parameters;
    std::uint32_t auto_launch_seconds = 30;
    bool close_after_launch = true;
    bool disable_patching_while_game_runs = true;
    std::uint64_t download_concurrency = 4;
    std::uint64_t hash_concurrency = 2;
    std::uint64_t request_timeout_seconds = 1800;
    std::uint64_t connect_timeout_seconds = 15;
    std::uint64_t download_retries = 3;
    bool self_update_enabled = false;
    std::string manifest_public_key;
    std::uint64_t chunked_min_bytes = 16 * 1024 * 1024;

    static constexpr auto json_fields() {
        using C = PatcherConfig;
        using json::opt;
        return std::tuple{
            opt("serverName", &C::server_name),
            opt("launcherName", &C::launcher_name),
            opt("launcherExecutable", &C::launcher_executable),
            opt("launcherVersion", &C::launcher_version),
            opt("companyName", &C::company_name),
            opt("appIdentifier", &C::app_identifier),
            opt("iconPath", &C::icon_path),
            opt("patchBaseUrl", &C::patch_base_url),
            opt("allowInsecureHttp", &C::allow_insecure_http),
            opt("binaryName", &C::binary_name),
            opt("configName", &C::config_name),
            opt("clientDirectory", &C::client_directory),
            opt("homepageUrl", &C::homepage_url),
            opt("discordUrl", &C::discord_url),
            opt("launchParameters", &C::launch_parameters),
            opt("autoLaunchSeconds", &C::auto_launch_seconds),
            opt("closeAfterLaunch", &C::close_after_launch),
            opt("disablePatchingWhileGameRuns", &C::disable_patching_while_game_runs),
            opt("downloadConcurrency", &C::download_concurrency),
            opt("hashConcurrency", &C::hash_concurrency),
            opt("requestTimeoutSeconds", &C::request_timeout_seconds),
            opt("connectTimeoutSeconds", &C::connect_timeout_seconds),
            opt("downloadRetries", &C::download_retries),
            opt("selfUpdateEnabled", &C::self_update_enabled),
            opt("manifestPublicKey", &C::manifest_public_key),
            opt("chunkedMinBytes", &C::chunked_min_bytes),
        };
    }
};

inline constexpr std::string_view kInvalidEmbeddedConfig =
    "the patcher configuration embedded in the executable is invalid";

// The document compiled into this program.
std::string_view embedded_config_text();

// Parses and validates the embedded document; every failure is wrapped in kInvalidEmbeddedConfig.
Result<PatcherConfig> load_config();
// The same for any document text (the headless client reads one from a file).
Result<PatcherConfig> load_config_text(std::string_view text);

// The keys of the document, in the order the embedded one holds them.
std::vector<std::string_view> config_keys();

// The build's check of a document before it is embedded: load_config_text's parse and rules, then
// every key the launcher does not know is an error naming the nearest known one ("unknown key
// patchBaseURL (did you mean patchBaseUrl?)"). The launcher itself ignores unknown keys, so a
// misspelt one would otherwise leave its setting at the default without a word.
Status check_config_document(std::string_view text);

// Checks the rules in order and returns the first failure.
Status validate_config(const PatcherConfig& config);

// The patch base URL: the text with a final '/' added when missing, parsed as an absolute URL.
Result<Url> patch_base_url(std::string_view text);

// The publisher's Ed25519 public key from 64 hexadecimal digits (surrounding white space allowed).
Result<core::PublicKey> parse_manifest_public_key(std::string_view text);

}  // namespace kestrum::config
