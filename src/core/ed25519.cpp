#include "core/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace kestrum::core {

namespace {
void ensure_sodium() {
    static const int ready = sodium_init();
    if (ready < 0) std::abort();  // no usable random source: nothing could be signed safely
}
}  // namespace

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    SecretKey key;
    std::array<std::uint8_t, 32> pk{};
    crypto_sign_seed_keypair(pk.data(), key.bytes_.data(), seed.data());
    return key;
}

PublicKey SecretKey::public_key() const {
    PublicKey pk;
    std::copy(bytes_.begin() + 32, bytes_.end(), pk.bytes.begin());
    return pk;
}

SecretKey generate_secret_key() {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    SecretKey key = SecretKey::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> bytes) {
    ensure_sodium();
    // Adding the identity decodes the point and encodes the sum canonically; a key that does not
    // decode, or whose encoding is not canonical, does not come back unchanged.
    std::array<unsigned char, 32> identity{};
    identity[0] = 1;
    std::array<unsigned char, 32> out{};
    if (crypto_core_ed25519_add(out.data(), bytes.data(), identity.data()) != 0) return false;
    return std::equal(out.begin(), out.end(), bytes.begin());
}

Status ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    ensure_sodium();
    if (signature.size() != crypto_sign_BYTES) return fail(std::string(kBadSignatureLength));
    // libsodium's verification is the strict form: canonical S, no small-order key or R, and an
    // exact comparison of the recomputed R.
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes.data()) != 0) {
        return fail("signature verification failed");
    }
    return {};
}

std::array<std::uint8_t, 64> ed25519_sign(const SecretKey& key, std::span<const std::uint8_t> message) {
    ensure_sodium();
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.bytes().data());
    return sig;
}

}  // namespace kestrum::core
