// patcher.json, the launcher descriptor: what parses is written and read back the same; the
// version decision agrees with the version order; ignored paths and the file name that the
// self-update takes are safe client paths when accepted.
#include <string>

#include "common/semver.hpp"
#include "fuzz_support.hpp"
#include "selfupdate/self_update.hpp"

namespace {

using namespace kestrum;

constexpr std::string_view kRunning = "1.4.0-beta.2+build.7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto update = selfupdate::parse_patcher_json(fuzz::text_of(data, size));
    if (!update) {
        FUZZ_CHECK(update.error().message() == "patcher.json is not valid JSON", update.error().chain());
        return 0;
    }
    const std::string written = json::to_json(*update);
    const auto again = selfupdate::parse_patcher_json(written);
    FUZZ_CHECK(again && json::to_json(*again) == written, written);

    const auto newer = selfupdate::is_newer_launcher(*update, kRunning);
    const auto published = parse_semver(update->current_version);
    FUZZ_CHECK(newer.has_value() == published.has_value(), update->current_version);
    if (newer) {
        FUZZ_CHECK(*newer == (compare_semver(*published, *parse_semver(kRunning)) > 0), update->current_version);
    } else {
        FUZZ_CHECK(newer.error().message() == selfupdate::kInvalidCurrentVersion, newer.error().chain());
    }

    if (const auto name = core::validate_relative_path(update->filename)) fuzz::check_accepted_path(*name);
    for (const auto& entry : update->files_ignore) {
        if (const auto path = core::validate_relative_path(entry)) fuzz::check_accepted_path(*path);
    }
    return 0;
}
