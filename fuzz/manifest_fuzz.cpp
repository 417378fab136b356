// files.json, then after a NUL files_delete.json: what the checks accept has safe paths, no path
// twice by key, a total that is the sum of the sizes, and deletes that touch neither the manifest
// nor the launcher's own files.
#include <optional>
#include <string>

#include "core/manifest.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kestrum;

// Parses and validates the first document, then recomputes what the manifest promises: distinct
// keys, in a set, and the sum of the sizes. The second document is validated against that
// manifest, and each surviving delete is looked up in the same key set. This launcher name goes to
// both validate_deletes and check_protected_path, so the two judge by the same rule.
const std::optional<std::string> kLauncherExe = std::string("kestrum.exe");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [files_text, deletes_text] = fuzz::split_at_nul(fuzz::text_of(data, size));
    auto files = core::parse_files_json(std::string(files_text));
    if (!files) {
        FUZZ_CHECK(files.error().message() == "files.json is not valid JSON" && files.error().cause(),
                   files.error().chain());
        return 0;
    }
    // Taken before the move below, which gives the entries away.
    const std::size_t published = files->size();
    const auto manifest = core::validate_manifest(std::move(*files));
    if (!manifest) return 0;
    FUZZ_CHECK(manifest->size() == published, "entries lost");

    core::PathKeySet keys(manifest->size());
    json::u128 sum = 0;
    for (const auto& e : *manifest) {
        fuzz::check_accepted_path(e.path);
        // The set compares keys without regard to ASCII case, so "Data/a.txt" and "data/A.txt"
        // collide.
        FUZZ_CHECK(keys.insert(e.path.display_path()), "duplicate path key accepted: " + e.name);
        FUZZ_CHECK(is_sha256_hex(e.hash), e.name);
        sum += e.size;
    }
    const auto total = core::manifest_total_size(*manifest);
    // A missing total is right only when the sum passes 64 bits: two entries of 2^63 bytes make
    // 2^64.
    FUZZ_CHECK(total ? json::u128{*total} == sum : sum > UINT64_MAX, "total size is not the sum of the sizes");

    // Input without a second document counts as an empty list, so validation still runs.
    auto deletes = core::parse_files_delete_json(deletes_text.empty() ? std::string_view("[]") : deletes_text);
    if (!deletes) return 0;
    const auto validated = core::validate_deletes(*deletes, *manifest, kLauncherExe);
    if (!validated) return 0;
    // Validation may drop entries but not add any.
    FUZZ_CHECK(validated->size() <= deletes->size(), "deletes grew");
    core::PathKeySet seen(validated->size());
    for (const auto& p : *validated) {
        fuzz::check_accepted_path(p);
        FUZZ_CHECK(!keys.contains(p.display_path()), "a delete names a manifest file: " + p.display_path());
        FUZZ_CHECK(core::check_protected_path(p, kLauncherExe), "a delete names a protected path: " + p.display_path());
        FUZZ_CHECK(seen.insert(p.display_path()), "a delete is listed twice: " + p.display_path());
    }
    return 0;
}
