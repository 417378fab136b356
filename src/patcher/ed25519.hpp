#pragma once
// Ed25519 keys (RFC 8032) on libsodium.
#include <array>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kestrum::patcher {

struct PublicKey {
    std::array<std::uint8_t, 32> bytes{};
};

// Whether 32 bytes decode to a point of the curve by RFC 8032's rule: y below p, a square root
// exists, and x = 0 has no sign bit. Points of small order decode; verification refuses them.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> bytes);

}  // namespace kestrum::patcher
