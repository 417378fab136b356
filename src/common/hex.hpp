#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kestrum {

// Lower-case hexadecimal digits of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Decodes hexadecimal digits of either case; errors name an odd length or the first bad character.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace kestrum
