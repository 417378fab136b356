#pragma once
// The path rules: every relative path taken from a server document, the journal or the
// configuration becomes a RelPath here, or is refused.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestrum::core {

// A validated relative client path: non-empty segments, none ".", "..", a device name, an 8.3
// alias, a name Windows would trim, longer than 255 UTF-16 units, or holding a character Windows
// forbids; the whole path fits under a Windows drive's root.
class RelPath {
public:
    // The segments, in order; they never contain a separator.
    std::vector<std::string_view> segments() const;

    // Segments joined by '/', letter case kept: for messages, progress and the journal.
    const std::string& display_path() const { return display_; }
    // display_path() with ASCII letters lower-cased: the identity of a client file.
    std::string path_key() const;
    // display_path() folded by Unicode's simple case folding: two paths with one folded key are one
    // file on a case-insensitive volume even when their path keys differ (Ärger.dat, ärger.dat).
    // Only the duplicate checks use it; stored files keep their path key.
    std::string folded_key() const;
    // Whether every character is ASCII: then the folded key is the path key.
    bool is_ascii() const;

    // The path below a directory.
    std::filesystem::path under(const std::filesystem::path& dir) const;
    // The path in the platform's own form, segments joined by its separator.
    std::filesystem::path native() const;

    friend bool operator==(const RelPath& a, const RelPath& b) { return a.display_ == b.display_; }

private:
    friend Result<RelPath> validate_path_rules(std::string_view original, std::string decoded);
    // The decoded path with '/' separators; segments are split from it when needed, which keeps
    // a manifest of half a million entries small.
    std::string display_;
};

// A set of client files by path key, without building the keys: paths are hashed and compared
// with ASCII letters folded. It stores views, so the texts must outlive the set.
class PathKeySet {
public:
    explicit PathKeySet(std::size_t expected = 0);
    // Adds a display path; false when a path with the same key is already present.
    bool insert(std::string_view display_path);
    bool contains(std::string_view display_path) const;
    std::size_t size() const { return count_; }

private:
    std::size_t find_slot(std::string_view display_path, std::uint64_t hash) const;
    void grow();
    // Probing reads only the compact tags (part of the hash, never 0); a text is compared only
    // when its tag matches, which keeps a lookup to about one cache miss.
    std::vector<std::uint32_t> tags_;  // 0 = free slot
    std::vector<std::string_view> texts_;
    std::size_t count_ = 0;
};

// Applies the path rules to a path as written (percent-escapes, '/' or '\' separators).
// Every message ends with the original text.
Result<RelPath> validate_relative_path(std::string_view text);

// The same rules for a path that is already decoded (the install journal stores display paths):
// a percent sign is an ordinary character here.
Result<RelPath> validate_decoded_relative_path(std::string_view text);

// The launcher's own names in the launcher directory, which no manifest may touch.
inline constexpr const char* kInternalDirName = ".patcher";
inline constexpr const char* kLogFileName = "patcher.log";
inline constexpr const char* kConfigFileName = "patcher-config.json";
inline constexpr const char* kUpdaterName = "swapling.exe";

// Refuses manifest paths that would touch the launcher's own files: anything under ".patcher",
// and at the top level "patcher.log", "patcher-config.json", "swapling.exe" and the launcher's own
// executable name (lower-cased in ASCII; nullopt when it could not be determined).
Status check_protected_path(const RelPath& path, const std::optional<std::string>& launcher_exe_name);

}  // namespace kestrum::core
