#pragma once
// Ed25519 (RFC 8032, pure: no pre-hash, no context) on libsodium.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::core {

struct PublicKey {
    std::array<std::uint8_t, 32> bytes{};
};

// The 64-byte libsodium form: the 32-byte seed followed by the public key. Wiped on destruction.
class SecretKey {
public:
    SecretKey() = default;
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    static SecretKey from_seed(std::span<const std::uint8_t, 32> seed);
    std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(bytes_.data(), 32); }
    PublicKey public_key() const;
    const std::array<std::uint8_t, 64>& bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 64> bytes_{};
};

// A fresh key pair from the system's random source.
SecretKey generate_secret_key();

// Whether 32 bytes decode to a point of the curve by RFC 8032's rule: y below p, a square root
// exists, and x = 0 has no sign bit. Points of small order decode; verification refuses them.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> bytes);

inline constexpr std::string_view kBadSignatureLength = "signature must be 64 bytes";

// Strict verification: the signature is 64 bytes, S is below the group order, neither the key
// nor R is of small order, and [S]B - [k]A encodes to exactly R.
Status ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

std::array<std::uint8_t, 64> ed25519_sign(const SecretKey& key, std::span<const std::uint8_t> message);

}  // namespace kestrum::core
