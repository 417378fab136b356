#pragma once
// What the fuzz targets share: the property check that stops the run, input splitting, and the
// properties of an accepted client path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "core/paths.hpp"

namespace kestrum::fuzz {

// A broken property is a finding: say which, and abort so that both libFuzzer and the replay
// driver report the input.
[[noreturn]] inline void property_failed(const char* file, int line, const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                          \
    do {                                                                                  \
        if (!(cond)) ::kestrum::fuzz::property_failed(__FILE__, __LINE__, #cond, detail); \
    } while (0)

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text before the first NUL and the text after it (empty when there is none). Documents
// cannot hold a raw NUL, so inputs made of two documents are joined by one.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return {text, {}};
    return {text.substr(0, nul), text.substr(nul + 1)};
}

// What every accepted client path must be: non-empty '/'-separated segments, none empty, "." or
// "..", no drive or stream colon, valid UTF-8; below any base directory it stays below it.
inline void check_accepted_path(const core::RelPath& path) {
    const std::string& d = path.display_path();
    FUZZ_CHECK(!d.empty() && d.front() != '/' && d.back() != '/', d);
    FUZZ_CHECK(d.find('\\') == std::string::npos && d.find(':') == std::string::npos, d);
    FUZZ_CHECK(d.find('\0') == std::string::npos && is_valid_utf8(d), d);
    FUZZ_CHECK(path.path_key() == ascii_lowercase(d), d);
    std::string joined;
    for (const std::string_view seg : path.segments()) {
        FUZZ_CHECK(!seg.empty() && seg != "." && seg != ".." && seg.find('/') == std::string_view::npos, d);
        if (!joined.empty()) joined += '/';
        joined += seg;
    }
    FUZZ_CHECK(joined == d, d);

    const std::filesystem::path base = "/kestrum-fuzz/client";
    const std::filesystem::path under = path.under(base);
    FUZZ_CHECK(under.lexically_normal() == under, under.string());
    const std::filesystem::path rel = under.lexically_relative(base);
    FUZZ_CHECK(!rel.empty() && rel.is_relative() && rel == path.native(), under.string());
    for (const auto& part : rel) {
        FUZZ_CHECK(part != ".." && part != "." && !part.empty() && !part.has_root_path(), under.string());
    }
    // The journal stores display paths and reads them back without decoding: the same path.
    const auto again = core::validate_decoded_relative_path(d);
    FUZZ_CHECK(again && *again == path, d);
}

}  // namespace kestrum::fuzz
