#pragma once
// Byte counts from outside (sizes in documents, bodies as they arrive) added and multiplied without
// wrapping around.
#include <cstdint>
#include <limits>
#include <optional>

namespace kestrum {

// a + b, or nothing when it does not fit.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
    return a + b;
}

// a × b, or the largest value when it does not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

}  // namespace kestrum
