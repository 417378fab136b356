#pragma once
// Deterministic test content. One generator serves every test: xorshift64*, the stream that also
// makes the inputs of the FastCDC vectors (tests/data/fastcdc/README.md).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum::test {

// The first `size` bytes of the stream for a seed; each 64-bit step gives 8 bytes, little-endian.
// A seed of 0 would give only zeros.
template <class Bytes = std::vector<std::uint8_t>>
Bytes pseudo_random(std::uint64_t seed, std::size_t size) {
    Bytes out(size + 8, typename Bytes::value_type{});
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const std::uint64_t word = s * 0x2545F4914F6CDD1DULL;
        for (std::size_t b = 0; b < 8; ++b) out[i + b] = static_cast<typename Bytes::value_type>(word >> (8 * b));
    }
    out.resize(size);
    return out;
}

inline std::string pseudo_random_text(std::uint64_t seed, std::size_t size) {
    return pseudo_random<std::string>(seed, size);
}

}  // namespace kestrum::test
