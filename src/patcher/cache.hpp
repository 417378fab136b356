#pragma once
// The verification cache (state.json): digest, size and last-write time of every client file the
// launcher last knew to be correct, so that an unchanged file is not read again.
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "core/manifest.hpp"

namespace kestrum::patcher {

struct CachedFile {
    Sha256Hex sha256;  // lower case
    std::uint64_t size = 0;
    json::u128 modified_millis = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::req("sha256", &CachedFile::sha256), json::req("size", &CachedFile::size),
                          json::req("modified_millis", &CachedFile::modified_millis)};
    }
};

struct LocalState {
    std::uint32_t schema = 1;
    // By path key. Only read this way; save_local_state writes the members in ascending byte order.
    std::unordered_map<std::string, CachedFile> files;

    static constexpr auto json_fields() {
        return std::tuple{json::req("schema", &LocalState::schema), json::req("files", &LocalState::files)};
    }
};

// A last-write time (100-ns ticks since 1601) as whole milliseconds since 1970; 0 before 1970.
json::u128 modified_millis(std::uint64_t filetime_ticks);

// The cache, or an empty one when the file is missing, unreadable, malformed or of another schema.
LocalState load_local_state(const std::filesystem::path& path);

// What the cache knows of a file of this size and last-write time.
enum class CacheVerdict {
    Unknown,  // no entry, or the file changed since it was recorded: it must be hashed
    Same,     // it has the manifest's content
    Other,    // it is unchanged since it was recorded with other content (an older release)
};
CacheVerdict cache_verdict(const LocalState& cache, const std::string& path_key, std::string_view manifest_hash,
                           std::uint64_t size, json::u128 modified);

// Writes the cache after a successful install: every checked file that is not ignored, as it is
// now. A verified file, which the install did not touch, keeps the time read when it was checked
// (a later change can only make the next session hash it again); every other file's time is read
// now. Fails, writing nothing, when a file is missing.
Status save_local_state(const std::filesystem::path& path, const std::filesystem::path& client_dir,
                        const std::vector<core::FileCheck>& checks);

}  // namespace kestrum::patcher
