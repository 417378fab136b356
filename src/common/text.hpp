#pragma once
// Small text helpers shared by the path rules, configuration and digests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowercase(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Decodes the code point at s[i] and advances i; the text must be valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends a code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing Unicode white space; it must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view s);

// C0 and C1 control characters: U+0000–U+001F and U+007F–U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Replaces every "%XY" (two hexadecimal digits, either case) by the byte it gives; any other
// '%' stays as it is. The result may not be valid UTF-8.
std::string percent_decode(std::string_view s);

// Outside input quoted in a message: as it is when short, else its first `keep` bytes (never
// half a UTF-8 sequence) marked as cut, with the whole length: "12345678…[32000000 bytes]". A
// server cannot make an error text, or the log line that carries it, as long as it likes.
inline constexpr std::size_t kExcerptBytes = 64;
std::string excerpt(std::string_view outside, std::size_t keep = kExcerptBytes);

}  // namespace kestrum
