#pragma once
// The path rules: every relative path taken from a server document, the journal or the
// configuration becomes a RelPath here, or is refused.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestrum::patcher {

// A validated relative client path: non-empty segments, none ".", "..", a device name, an 8.3
// alias, a name Windows would trim, or holding a character Windows forbids.
class RelPath {
public:
    // The segments, in order; they never contain a separator.
    std::vector<std::string_view> segments() const;

    // Segments joined by '/', letter case kept: for messages, progress and the journal.
    const std::string& display_path() const { return display_; }
    // display_path() with ASCII letters lower-cased: the identity of a client file.
    std::string path_key() const;

    // The path below a directory.
    std::filesystem::path under(const std::filesystem::path& dir) const;
    // The path in the platform's own form, segments joined by its separator.
    std::filesystem::path native() const;

    friend bool operator==(const RelPath& a, const RelPath& b) { return a.display_ == b.display_; }

private:
    friend Result<RelPath> validate_relative_path(std::string_view text);
    // The decoded path with '/' separators; segments are split from it when needed, which keeps
    // a manifest of half a million entries small.
    std::string display_;
};

// Applies the path rules to a path as written (percent-escapes, '/' or '\' separators).
// Every message ends with the original text.
Result<RelPath> validate_relative_path(std::string_view text);

// Refuses manifest paths that would touch the launcher's own files: anything under ".patcher",
// and at the top level "patcher.log", "patcher-config.json", "swapling.exe" and the launcher's own
// executable name (lower-cased in ASCII; nullopt when it could not be determined).
Status check_protected_path(const RelPath& path, const std::optional<std::string>& launcher_exe_name);

}  // namespace kestrum::patcher
