/*
 * Converts bytes to hexadecimal text and back; the decoder validates the whole text before
 * converting any of it, and uses the encoder to show unprintable bytes in its errors.
 */
#include "common/hex.hpp"

namespace kestrum {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Runs before the length check, so "abz" is reported for its 'z' at position 2; the conversion
    // below relies on value() no longer returning -1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (value(text[i]) < 0) {
            const auto c = static_cast<unsigned char>(text[i]);
            const std::string shown = (c >= 0x20 && c < 0x7F) ? std::string(1, text[i]) : "\\x" + hex_encode({&c, 1});
            return fail("invalid character '" + shown + "' at position " + std::to_string(i));
        }
    }
    // Empty text passes and decodes to no bytes.
    if (text.size() % 2 != 0) return fail("odd number of digits");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The high digit comes first: "4b" gives 4 * 16 + 11 = 75.
        out[i] = static_cast<std::uint8_t>(value(text[2 * i]) * 16 + value(text[2 * i + 1]));
    }
    return out;
}

}  // namespace kestrum
