#pragma once
// Semantic Versioning 2.0.0 versions.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestrum {

struct SemVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated pre-release identifiers, empty when none
    std::string build;  // dot-separated build metadata identifiers, empty when none

    std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as Semantic Versioning 2.0.0 defines it
// (no leading zeros in numeric parts, no leading "v", no surrounding white space).
Result<SemVersion> parse_semver(std::string_view text);

// Total order: major, minor, patch numerically; then pre-release precedence (a release is greater
// than any of its pre-releases); then build metadata, where none sorts before any. Returns <0, 0, >0.
int compare_semver(const SemVersion& a, const SemVersion& b);

}  // namespace kestrum
