/*
 * Writes the text of a byte-range request and compares a server's Content-Range answer with the
 * one expected, character for character.
 */
#include "transfer/range.hpp"

namespace kestrum::transfer {

std::string range_header(std::uint64_t first, std::optional<std::uint64_t> last) {
    return "Range: bytes=" + std::to_string(first) + "-" + (last ? std::to_string(*last) : std::string());
}

std::string sanitized_header(const std::optional<std::string>& value) {
    if (!value) return {};
    for (unsigned char c : *value) {
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
    }
    return *value;
}

// A missing or filtered-out header becomes empty text and cannot match. Bytes 0 to 99 of 1000 need
// exactly "bytes 0-99/1000".
bool content_range_matches(const ResponseHead& head, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
    return sanitized_header(head.header("content-range")) ==
           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

}  // namespace kestrum::transfer
