/*
 * Stateless, byte-level text routines: ASCII-only case folding, UTF-8 checking, decoding and
 * encoding, trimming, percent-decoding and shortening of quoted input. The UTF-8 side has two
 * levels of strictness: is_valid_utf8 walks the text through utf8_sequence_length, which checks
 * each byte, while trim_unicode_whitespace relies on next_code_point, which decodes without
 * checking. Validation therefore belongs before trimming or decoding, and again after
 * percent_decode, which can produce arbitrary bytes.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstring>

namespace kestrum {

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The size test must come first: without it the subtraction would wrap for a suffix longer than
// the text. An empty suffix matches.
bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t avail = s.size() - i;
    // Read before any length test, so i must be less than s.size().
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t len;
    char32_t cp;
    // C0 and C1 could only start overlong two-byte forms, so they are refused here and the range
    // test below skips length 2.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 gives 0, which is overlong, and F4 90 80
    // 80 gives 0x110000, past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight ASCII bytes at a time: most text the launcher checks is plain ASCII.
        if (i + 8 <= s.size()) {
            // memcpy allows any alignment, and byte order does not matter as the mask tests the
            // top bit of all eight bytes.
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC, for instance, splits into 2, 02 and 2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte is classed by its value alone, which is enough only in valid text.
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    return cp;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view s) {
    // These starting values mark "nothing found": text of white space alone keeps first >= last
    // and gives an empty view. For " a b " they end as 1 and 4, so inner space stays.
    std::size_t first = s.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (!is_unicode_whitespace(next_code_point(s, i))) {
            first = std::min(first, at);
            last = i;
        }
    }
    return first >= last ? std::string_view{} : s.substr(first, last - first);
}

std::string percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;  // start of the text not yet copied
    // The bound leaves an escape cut off by the end as it is. Output is not scanned again: "%2541"
    // becomes "%41", not "A".
    for (std::size_t i = s.find('%'); i != std::string_view::npos && i + 2 < s.size(); i = s.find('%', i + 1)) {
        const int hi = hex(s[i + 1]);
        const int lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) continue;
        out.append(s.data() + run, i - run);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
    return out;
}

std::string excerpt(std::string_view outside, std::size_t keep) {
    if (outside.size() <= keep) return std::string(outside);
    // outside[end] is readable because the text is longer than keep. With keep 4, "ab€cd" (7
    // bytes) backs up from 4 to 2 and gives "ab…[7 bytes]".
    std::size_t end = keep;
    // Back to the start of a sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(outside[end]) & 0xC0) == 0x80) --end;
    return std::string(outside.substr(0, end)) + "\u2026[" + std::to_string(outside.size()) + " bytes]";
}

}  // namespace kestrum
