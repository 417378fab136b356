#pragma once
// SHA-256 digests, always handled as 64 hexadecimal digits: computed in lower case, compared
// ignoring ASCII case.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

struct evp_md_ctx_st;

namespace kestrum {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data) {
        update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    // The digest of everything fed so far; the hasher starts over afterwards.
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

std::string sha256_hex(std::string_view data);

// Whether the text is exactly 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);
// Digest equality as the launcher judges it: same length, equal ignoring ASCII case.
bool digests_equal(std::string_view a, std::string_view b);

// A digest as 64 hexadecimal digits (case as given), held inline in 64 bytes: a manifest of half a
// million entries keeps no heap block per digest. Text that is not exactly 64 characters long (or
// starts with a NUL, which no digest does) is held as empty, which equals no digest.
class Sha256Hex {
public:
    Sha256Hex() = default;
    // Implicit, like the string it replaces; from anything that reads as a string_view.
    template <class S>
        requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Sha256Hex>)
    Sha256Hex(const S& text) {  // NOLINT
        const std::string_view hex(text);
        if (hex.size() != kLength) return;
        hex.copy(digits_.data(), kLength);
    }
    std::string_view view() const { return {digits_.data(), digits_[0] == '\0' ? 0 : kLength}; }
    operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose
    std::string str() const { return std::string(view()); }
    friend bool operator==(const Sha256Hex& a, std::string_view b) { return a.view() == b; }

private:
    static constexpr std::size_t kLength = 64;
    std::array<char, kLength> digits_{};  // all NUL when empty
};

}  // namespace kestrum
