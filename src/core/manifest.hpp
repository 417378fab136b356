#pragma once
// files.json and files_delete.json: their formats and every check made before a client file is
// touched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "core/paths.hpp"

namespace kestrum::core {

inline constexpr std::size_t kMaxManifestFiles = 500'000;
inline constexpr std::string_view kInvalidSha256 = "invalid SHA-256 value";

// One element of files.json as published.
struct PatchFile {
    std::string file_name;
    std::uint64_t size = 0;
    std::string hash;

    static constexpr auto json_fields() {
        return std::tuple{json::req("fileName", &PatchFile::file_name), json::req("size", &PatchFile::size),
                          json::req("hash", &PatchFile::hash)};
    }
};

// One element of files_delete.json as published.
struct DeleteFile {
    std::string file_name;

    static constexpr auto json_fields() { return std::tuple{json::req("fileName", &DeleteFile::file_name)}; }
};

// A validated files.json entry.
struct ManifestEntry {
    std::string name;  // fileName as published, for messages
    Sha256Hex hash;    // as published, case kept
    std::uint64_t size = 0;
    RelPath path;
};

// What the verification found for one manifest entry.
enum class CheckOutcome : std::uint8_t {
    Verified,       // the local file has the published content
    Ignored,        // listed in files_ignore and present as a regular file: left alone, never cached
    NeedsDownload,  // anything else
};

struct FileCheck {
    ManifestEntry entry;
    CheckOutcome outcome = CheckOutcome::NeedsDownload;
    // For a verified file, its last-write time when it was checked (see modified_millis), so that
    // the cache written after the install need not read the metadata of untouched files again.
    std::uint64_t modified_millis = 0;
};

// "files.json is not valid JSON", caused by the reader's message. Takes the text over: it is the
// largest document the launcher reads.
Result<std::vector<PatchFile>> parse_files_json(std::string text);
// "files_delete.json is not valid JSON", caused by the reader's message.
Result<std::vector<DeleteFile>> parse_files_delete_json(std::string_view text);

Result<std::vector<ManifestEntry>> validate_manifest(std::vector<PatchFile> files);

Result<std::vector<RelPath>> validate_deletes(const std::vector<DeleteFile>& deletes,
                                              const std::vector<ManifestEntry>& manifest,
                                              const std::optional<std::string>& launcher_exe_name);

Result<std::uint64_t> manifest_total_size(const std::vector<ManifestEntry>& manifest);

}  // namespace kestrum::core
