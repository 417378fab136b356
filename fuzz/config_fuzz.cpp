// The configuration document: an accepted one keeps every rule the launcher relies on, and is
// written and read back to the same configuration.
#include <string>

#include "common/semver.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "fuzz_support.hpp"

// Loads the input and, on refusal, requires one fixed top-level message and stops there. An
// accepted configuration must come out as identical text when written, loaded and written again.
// Its fields then go back one by one through the path, version, URL and key readers, so a value
// that the loader accepted but its own reader refuses aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum;
    const auto config = config::load_config_text(fuzz::text_of(data, size));
    if (!config) {
        FUZZ_CHECK(config.error().message() == config::kInvalidEmbeddedConfig, config.error().chain());
        return 0;
    }
    const config::PatcherConfig& c = *config;
    const std::string written = json::to_json(c);
    const auto again = config::load_config_text(written);
    FUZZ_CHECK(again && json::to_json(*again) == written, written);

    const auto exe = core::validate_relative_path(c.launcher_executable);
    // One segment means a bare file name: "bin/run.exe" has two and fails. The check aborts on a
    // refused path, which is what allows the dereference after it.
    FUZZ_CHECK(exe && exe->segments().size() == 1 && ends_with_ignore_ascii_case(c.launcher_executable, ".exe"),
               c.launcher_executable);
    fuzz::check_accepted_path(*exe);
    // Windows file names ignore case, so "Game.exe" and "game.EXE" would be one file.
    FUZZ_CHECK(!equals_ignore_ascii_case(c.launcher_executable, c.binary_name), c.binary_name);
    FUZZ_CHECK(parse_semver(c.launcher_version), c.launcher_version);
    for (const std::string* p : {&c.icon_path, &c.binary_name, &c.config_name}) {
        const auto path = core::validate_relative_path(*p);
        FUZZ_CHECK(path, *p);
        fuzz::check_accepted_path(*path);
    }
    // An empty directory is an accepted setting, but check_accepted_path demands a non-empty path.
    if (!c.client_directory.empty()) fuzz::check_accepted_path(*core::validate_relative_path(c.client_directory));

    const auto base = config::patch_base_url(c.patch_base_url);
    FUZZ_CHECK(base, c.patch_base_url);
    FUZZ_CHECK(base->scheme() == "https" || (base->scheme() == "http" && c.allow_insecure_http), c.patch_base_url);
    FUZZ_CHECK(c.download_concurrency >= 1 && c.download_concurrency <= 16, written);
    FUZZ_CHECK(c.hash_concurrency >= 1 && c.hash_concurrency <= 8, written);
    FUZZ_CHECK(c.download_retries >= 1 && c.download_retries <= 10, written);
    FUZZ_CHECK(config::parse_manifest_public_key(c.manifest_public_key), c.manifest_public_key);
    return 0;
}
