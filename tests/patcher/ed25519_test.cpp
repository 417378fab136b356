/*
 * Decodes the public key of every vector in a shared data file and compares acceptance or refusal
 * with the vector's key_ok. Messages, signatures and verify_ok are loaded along with the keys, but
 * no signature is verified here.
 */
#include "patcher/ed25519.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::patcher {
namespace {

struct Vector {
    std::string source, id, pk, msg, sig;
    bool key_ok = false, verify_ok = false;
    std::string comment;
    static constexpr auto json_fields() {
        using V = Vector;
        return std::tuple{json::req("source", &V::source), json::req("id", &V::id),   json::req("pk", &V::pk),
                          json::req("msg", &V::msg),       json::req("sig", &V::sig), json::req("key_ok", &V::key_ok),
                          json::req("verify_ok", &V::verify_ok), json::req("comment", &V::comment)};
    }
};

TEST(Ed25519, KeyDecodingMatchesEveryVector) {
    auto vectors = json::from_json<std::vector<Vector>>(test::read_file(test::shared_data("ed25519/vectors.json")));
    ASSERT_TRUE(vectors) << vectors.error().chain();
    // Stops a truncated or empty file from passing with few or no comparisons made.
    ASSERT_GT(vectors->size(), 100u);
    std::size_t refused = 0;
    for (const auto& v : *vectors) {
        const auto bytes = *hex_decode(v.pk);
        // Must come before the span below: its extent is fixed at 32, so a shorter key would be
        // read past its end.
        ASSERT_EQ(bytes.size(), 32u) << v.id;
        const bool ok = ed25519_point_decodes(std::span<const std::uint8_t, 32>(bytes.data(), 32));
        EXPECT_EQ(ok, v.key_ok) << v.source << " " << v.id << ": " << v.comment;
        refused += ok ? 0 : 1;
    }
    EXPECT_GT(refused, 0u);  // the file exercises refusals, not just acceptance
}

}  // namespace
}  // namespace kestrum::patcher
