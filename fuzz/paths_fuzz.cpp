// The path rules on any bytes, as written in a document (percent-escapes, either separator) and as
// already decoded: an accepted path stays under its base and has no empty, ".", ".." or absolute
// part; the protected names are refused in any letter case.
#include <string>

#include "common/text.hpp"
#include "core/paths.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kestrum;

const std::optional<std::string> kLauncherExe = std::string("kestrum.exe");

void check(std::string_view text, const Result<core::RelPath>& path) {
    if (!path) {
        FUZZ_CHECK(path.error().message().ends_with(text), path.error().message());
        return;
    }
    fuzz::check_accepted_path(*path);
    // A protected name in any letter case is protected.
    const std::string key = path->path_key();
    const bool protected_name = key == "patcher.log" || key == "patcher-config.json" || key == "swapling.exe" ||
                                key == "kestrum.exe" || key == ".patcher" || key.starts_with(".patcher/");
    FUZZ_CHECK(core::check_protected_path(*path, kLauncherExe).has_value() == !protected_name, key);

    core::PathKeySet set;
    FUZZ_CHECK(set.insert(path->display_path()), key);
    FUZZ_CHECK(!set.insert(key) && set.contains(key) && set.size() == 1, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    const auto written = core::validate_relative_path(text);
    check(text, written);
    const auto decoded = core::validate_decoded_relative_path(text);
    check(text, decoded);
    // Without a percent sign both readings are the same.
    if (text.find('%') == std::string_view::npos) {
        FUZZ_CHECK(written.has_value() == decoded.has_value() && (!written || *written == *decoded), text);
    }
    return 0;
}
