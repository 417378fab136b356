#pragma once
// Range requests and the Content-Range answers they must get.
#include <cstdint>
#include <optional>
#include <string>

#include "transfer/http.hpp"

namespace kestrum::transfer {

// "Range: bytes=first-last", or "Range: bytes=first-" to the end without `last`.
std::string range_header(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);

// A header value as the checks compare it: absent, or holding anything but printable ASCII and
// tab, counts as the empty text.
std::string sanitized_header(const std::optional<std::string>& value);

// Whether a 206 answer to "Range: bytes=first-..." covers exactly what was asked: its Content-Range
// must read "bytes first-last/total", the form servers write, and nothing else.
bool content_range_matches(const ResponseHead& head, std::uint64_t first, std::uint64_t last, std::uint64_t total);

}  // namespace kestrum::transfer
