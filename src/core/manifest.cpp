/*
 * Parses the two JSON listings and turns their raw entries into checked paths, stopping at the
 * first entry that breaks a rule. validate_manifest comes before validate_deletes, which compares
 * its paths with the resulting entries; manifest_total_size adds up their sizes. Both validators
 * detect repeats through a PathKeySet, which ignores ASCII case and holds views into strings owned
 * elsewhere, so the order of moving and inserting matters.
 */
#include "core/manifest.hpp"

#include "common/checked.hpp"
#include "common/sha256.hpp"

namespace kestrum::core {

Result<std::vector<PatchFile>> parse_files_json(std::string text) {
    auto files = json::from_json_owned<std::vector<PatchFile>>(std::move(text), "files");
    if (!files) return fail("files.json is not valid JSON", std::move(files).error());
    return files;
}

Result<std::vector<DeleteFile>> parse_files_delete_json(std::string_view text) {
    auto files = json::from_json<std::vector<DeleteFile>>(text, "files");
    if (!files) return fail("files_delete.json is not valid JSON", std::move(files).error());
    return files;
}

Result<std::vector<ManifestEntry>> validate_manifest(std::vector<PatchFile> files) {
    if (files.size() > kMaxManifestFiles) return fail("manifest contains too many files");
    std::vector<ManifestEntry> out;
    out.reserve(files.size());  // no reallocation: the key set keeps views into the entries
    PathKeySet keys(files.size());
    for (auto& f : files) {
        if (!is_sha256_hex(f.hash)) return fail(std::string(kInvalidSha256));
        KS_TRY_ASSIGN(RelPath path, validate_relative_path(f.file_name));
        out.push_back(ManifestEntry{std::move(f.file_name), std::move(f.hash), f.size, std::move(path)});
        // The key is taken from the entry in its final place, not from the local path: moving a
        // short string can copy its characters, which would leave a view of the old one dangling.
        // "Data/A.txt" and "data/a.TXT" count as duplicates here.
        if (!keys.insert(out.back().path.display_path())) {
            return fail("manifest contains duplicate path: " + out.back().name);
        }
    }
    return out;
}

Result<std::vector<RelPath>> validate_deletes(const std::vector<DeleteFile>& deletes,
                                              const std::vector<ManifestEntry>& manifest,
                                              const std::optional<std::string>& launcher_exe_name) {
    PathKeySet manifest_keys(manifest.size());
    // The result is ignored because validate_manifest has already refused duplicates.
    for (const auto& e : manifest) manifest_keys.insert(e.path.display_path());

    std::vector<RelPath> validated;
    validated.reserve(deletes.size());
    for (const auto& d : deletes) {
        KS_TRY_ASSIGN(RelPath path, validate_relative_path(d.file_name));
        KS_TRY(check_protected_path(path, launcher_exe_name));
        if (manifest_keys.contains(path.display_path())) {
            return fail("path appears in both files.json and files_delete.json: " + d.file_name);
        }
        validated.push_back(std::move(path));
    }
    // Repeats are dropped silently; the first listing keeps its place.
    std::vector<RelPath> out;
    out.reserve(validated.size());  // no reallocation: the key set keeps views into the entries
    PathKeySet seen(validated.size());
    // A repeat is tested before the move and recorded after it, so the set views the string in out
    // and not the moved-from one.
    for (auto& p : validated) {
        if (seen.contains(p.display_path())) continue;
        out.push_back(std::move(p));
        seen.insert(out.back().display_path());
    }
    return out;
}

Result<std::uint64_t> manifest_total_size(const std::vector<ManifestEntry>& manifest) {
    std::uint64_t total = 0;
    for (const auto& e : manifest) {
        // A wrapped sum would pass for a small total, so overflow is an error.
        const auto sum = checked_add(total, e.size);
        if (!sum) return fail("manifest total size overflow");
        total = *sum;
    }
    return total;
}

}  // namespace kestrum::core
