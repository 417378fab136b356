#include "patcher/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace kestrum::patcher {

namespace {
void ensure_sodium() {
    static const int ready = sodium_init();
    if (ready < 0) std::abort();  // no usable random source; nothing can be verified or signed
}
}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> bytes) {
    ensure_sodium();
    // Adding the identity decodes the point and re-encodes it canonically; a key that fails to
    // decode, or whose encoding is not canonical, does not come back unchanged.
    std::array<unsigned char, 32> identity{};
    identity[0] = 1;
    std::array<unsigned char, 32> out{};
    if (crypto_core_ed25519_add(out.data(), bytes.data(), identity.data()) != 0) return false;
    return std::equal(out.begin(), out.end(), bytes.begin());
}

}  // namespace kestrum::patcher
