// Signature files and raw Ed25519 under one fixed key. Input: the signature file, a NUL, the
// document. Nothing verifies but the one pair this key signed: the known document with its
// signature file (written in any form the reader accepts), and the raw signature of its message.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/ed25519.hpp"
#include "core/signature.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kestrum;

// The seed corpus holds this pair: "[]" signed as "files" at this time with the seed below.
constexpr std::string_view kKind = "files";
constexpr std::string_view kDocument = "[]";
constexpr std::uint64_t kCreated = 1700000000;

struct Known {
    core::SecretKey secret;
    core::PublicKey key;
    std::string message;
    std::vector<std::uint8_t> signature;

    Known() {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x4b + i);
        secret = core::SecretKey::from_seed(seed);
        key = secret.public_key();
        message = core::signed_message(kKind, kCreated, sha256_hex(kDocument));
        const auto raw = core::ed25519_sign(
            secret, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        signature.assign(raw.begin(), raw.end());
    }
};

const Known& known() {
    static const Known k;
    return k;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Known& k = known();
    const std::string_view input = fuzz::text_of(data, size);
    const auto [signature_file, document] = fuzz::split_at_nul(input);

    if (const auto created = core::verify_signature(k.key, kKind, document, signature_file)) {
        FUZZ_CHECK(document == kDocument, "a document other than the signed one verified");
        FUZZ_CHECK(*created == kCreated, "verified with another creation time");
        const auto sig = json::from_json<core::SignatureFile>(signature_file);
        FUZZ_CHECK(sig, "a signature file verified that does not read");
        const auto raw = hex_decode(trim_unicode_whitespace(sig->signature));
        FUZZ_CHECK(raw && *raw == k.signature, "a signature other than the one made verified");
    }

    // The same bytes as a raw signature (the first 64) and message (the rest).
    if (input.size() >= 64) {
        const auto verified = core::ed25519_verify(k.key, bytes_of(input.substr(64)), bytes_of(input.substr(0, 64)));
        if (verified) {
            FUZZ_CHECK(input.substr(64) == k.message, "another message verified");
            FUZZ_CHECK(std::equal(k.signature.begin(), k.signature.end(), data), "another signature verified");
        }
    }
    return 0;
}
