#include "core/manifest.hpp"

#include <algorithm>
#include <unordered_set>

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

namespace {

// Names that only Unicode's case folding makes equal (Ärger.dat, ärger.dat) are one file on a
// case-insensitive volume, which the ASCII path keys cannot tell. Looked for only when a path
// goes beyond ASCII: a fold of it may equal an ASCII one (the Kelvin sign folds to k).
template <class Paths, class Name>
Status check_folded_duplicates(const Paths& paths, Name name_of) {
    if (std::all_of(paths.begin(), paths.end(), [](const auto& p) { return p.path.is_ascii(); })) return {};
    std::unordered_set<std::string> seen;
    seen.reserve(paths.size());
    for (const auto& p : paths) {
        if (!seen.insert(p.path.folded_key()).second) return fail("manifest contains duplicate path: " + name_of(p));
    }
    return {};
}

}  // namespace

Result<std::vector<ManifestEntry>> validate_manifest(std::vector<PatchFile> files) {
    if (files.size() > kMaxManifestFiles) return fail("manifest contains too many files");
    std::vector<ManifestEntry> out;
    out.reserve(files.size());  // no reallocation: the key set keeps views into the entries
    PathKeySet keys(files.size());
    for (auto& f : files) {
        if (!is_sha256_hex(f.hash)) return fail(std::string(kInvalidSha256));
        KS_TRY_ASSIGN(RelPath path, validate_relative_path(f.file_name));
        out.push_back(ManifestEntry{std::move(f.file_name), std::move(f.hash), f.size, std::move(path)});
        if (!keys.insert(out.back().path.display_path())) {
            return fail("manifest contains duplicate path: " + out.back().name);
        }
    }
    KS_TRY(check_folded_duplicates(out, [](const ManifestEntry& e) -> const std::string& { return e.name; }));
    return out;
}

Result<std::vector<RelPath>> validate_deletes(const std::vector<DeleteFile>& deletes,
                                              const std::vector<ManifestEntry>& manifest,
                                              const std::optional<std::string>& launcher_exe_name) {
    PathKeySet manifest_keys(manifest.size());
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
    // One file on a case-insensitive volume, as in the manifest's own check: deleting it would
    // take the installed file.
    const auto ascii = [](const auto& p) { return p.is_ascii(); };
    if (!std::all_of(validated.begin(), validated.end(), ascii) ||
        !std::all_of(manifest.begin(), manifest.end(), [&](const ManifestEntry& e) { return ascii(e.path); })) {
        std::unordered_set<std::string> folded;
        folded.reserve(manifest.size());
        for (const auto& e : manifest) folded.insert(e.path.folded_key());
        for (std::size_t i = 0; i < validated.size(); ++i) {
            if (folded.contains(validated[i].folded_key())) {
                return fail("path appears in both files.json and files_delete.json: " + deletes[i].file_name);
            }
        }
    }
    // Repeats are dropped silently; the first listing keeps its place.
    std::vector<RelPath> out;
    out.reserve(validated.size());  // no reallocation: the key set keeps views into the entries
    PathKeySet seen(validated.size());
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
