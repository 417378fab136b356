/*
 * Turns the server's two file lists into checked entries. Parsing settles only the JSON shape;
 * validation then applies the path rules and compares files by path key. The manifest has to be
 * validated before the delete list, which is checked against it. One bad entry refuses the whole
 * list, so a caller never gets a partial result.
 */
#include "patcher/manifest.hpp"

#include <unordered_set>

#include "common/sha256.hpp"

namespace kestrum::patcher {

Result<std::vector<PatchFile>> parse_files_json(std::string_view text) {
    auto files = json::from_json<std::vector<PatchFile>>(text, "files");
    // The decoder's error becomes the cause, so the logged chain names both the document and the
    // detail.
    if (!files) return fail("files.json is not valid JSON", std::move(files).error());
    return files;
}

Result<std::vector<DeleteFile>> parse_files_delete_json(std::string_view text) {
    auto files = json::from_json<std::vector<DeleteFile>>(text, "files");
    if (!files) return fail("files_delete.json is not valid JSON", std::move(files).error());
    return files;
}

Result<std::vector<ManifestEntry>> validate_manifest(std::vector<PatchFile> files) {
    // Tested before the reserves below, which bounds what they allocate.
    if (files.size() > kMaxManifestFiles) return fail("manifest contains too many files");
    std::vector<ManifestEntry> out;
    out.reserve(files.size());
    std::unordered_set<std::string> keys;
    keys.reserve(files.size());
    for (auto& f : files) {
        if (!is_sha256_hex(f.hash)) return fail("invalid SHA-256 value");
        KS_TRY_ASSIGN(RelPath path, validate_relative_path(f.file_name));
        // Keys ignore ASCII case, so "Data/a.pak" and "data/A.pak" collide: on Windows they would
        // normally be one file with two contents.
        if (!keys.insert(path.path_key()).second) return fail("manifest contains duplicate path: " + f.file_name);
        out.push_back(ManifestEntry{std::move(f.file_name), std::move(f.hash), f.size, std::move(path)});
    }
    return out;
}

Result<std::vector<RelPath>> validate_deletes(const std::vector<DeleteFile>& deletes,
                                              const std::vector<ManifestEntry>& manifest,
                                              const std::optional<std::string>& launcher_exe_name) {
    std::unordered_set<std::string> manifest_keys;
    manifest_keys.reserve(manifest.size());
    for (const auto& e : manifest) manifest_keys.insert(e.path.path_key());

    std::vector<RelPath> out;
    std::unordered_set<std::string> seen;
    for (const auto& d : deletes) {
        KS_TRY_ASSIGN(RelPath path, validate_relative_path(d.file_name));
        // validate_manifest makes no such check, so its result may still name a protected path.
        KS_TRY(check_protected_path(path, launcher_exe_name));
        std::string key = path.path_key();
        if (manifest_keys.contains(key)) {
            return fail("path appears in both files.json and files_delete.json: " + d.file_name);
        }
        // A repeated delete asks for nothing new and is skipped, unlike a repeated manifest entry,
        // which could contradict the first. The key is moved away here, so the lookup above must
        // come first.
        if (!seen.insert(std::move(key)).second) continue;
        out.push_back(std::move(path));
    }
    return out;
}

Result<std::uint64_t> manifest_total_size(const std::vector<ManifestEntry>& manifest) {
    std::uint64_t total = 0;
    for (const auto& e : manifest) {
        // The builtin returns true when the sum does not fit in 64 bits, so a wrapped, far too
        // small total never reaches the progress figures.
        if (__builtin_add_overflow(total, e.size, &total)) return fail("manifest total size overflow");
    }
    return total;
}

}  // namespace kestrum::patcher
