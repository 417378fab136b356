#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace kestrum {

namespace {

// Fetched once: looking the algorithm up at every start costs more than hashing a small file.
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Only allocation can fail here; there is nothing sensible to do without a hasher.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) std::abort();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr);
    return out;
}

std::string Sha256::finish_hex() {
    const Sha256Digest d = finish();
    return hex_encode(d);
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finish_hex();
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    // Branch-free: digests are random, so a branch per character mispredicts half the time.
    bool ok = true;
    for (char ch : text) {
        const unsigned c = static_cast<unsigned char>(ch);
        ok &= (c - '0' < 10u) | ((c | 0x20u) - 'a' < 6u);
    }
    return ok;
}

bool digests_equal(std::string_view a, std::string_view b) { return equals_ignore_ascii_case(a, b); }

}  // namespace kestrum
