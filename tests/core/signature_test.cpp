/*
 * Checks detached Ed25519 signatures from the bottom up: first the raw key decoding and
 * verification against a file of known vectors, then signature documents made by sign_document and
 * read by verify_signature, and last the stored time stamp used to refuse rollbacks. The document
 * tests build a good signature and spoil one part at a time, so each refusal can be tied to one
 * step. A successful verification returns the signed creation time, the same kind of number that
 * save_trust keeps and check_rollback compares.
 */
#include "core/signature.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::core {
namespace {

// One known-answer case. pk, msg and sig are hex text; key_ok tells whether the key must decode as
// a curve point, and verify_ok whether the signature must then be accepted.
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

TEST(Ed25519, EveryVectorDecodesAndVerifiesAsExpected) {
    auto vectors = json::from_json<std::vector<Vector>>(test::read_file(test::test_data("ed25519/vectors.json")));
    ASSERT_TRUE(vectors) << vectors.error().chain();
    // A lower bound on the count, so a vector file that was cut short cannot pass by having little
    // to check.
    ASSERT_GT(vectors->size(), 100u);
    int accepted = 0, refused_keys = 0, refused_sigs = 0;
    for (const auto& v : *vectors) {
        const auto pk = *hex_decode(v.pk);
        ASSERT_EQ(pk.size(), 32u) << v.id;
        PublicKey key;
        std::copy(pk.begin(), pk.end(), key.bytes.begin());
        const bool decodes = ed25519_point_decodes(key.bytes);
        EXPECT_EQ(decodes, v.key_ok) << v.source << " " << v.id << ": " << v.comment;
        // With an undecodable key there is nothing to verify, so verify_ok is not compared for
        // such a vector.
        if (!decodes) {
            ++refused_keys;
            continue;
        }
        const auto msg = *hex_decode(v.msg);
        const auto sig = *hex_decode(v.sig);
        const bool ok = ed25519_verify(key, msg, sig).has_value();
        EXPECT_EQ(ok, v.verify_ok) << v.source << " " << v.id << ": " << v.comment;
        (ok ? accepted : refused_sigs)++;
    }
    // Each outcome must occur at least once; otherwise a function that gives one constant answer
    // could agree with a one-sided vector file.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused_keys, 0);
    EXPECT_GT(refused_sigs, 0);
}

// Each test gets its own new key pair, while doc stays fixed. Expected values are therefore
// derived from the signature made in the test, not written down.
class VerifySignature : public ::testing::Test {
protected:
    SecretKey key = generate_secret_key();
    PublicKey pk = key.public_key();
    const std::string doc = R"([{"fileName":"a.bin","size":1,"hash":"00"}])";

    // A signature document with one field replaced (raw JSON value).
    std::string sig_with(const std::string& field, const std::string& raw) const {
        auto s = *json::from_json<SignatureFile>(sign_document(doc, "files", 1000, key));
        std::string out = "{";
        // Writes the members in a fixed order and swaps in raw for the chosen one. raw is inserted
        // as it is, so a string value must bring its own quotes. The comma is left out while out
        // holds just the opening brace.
        auto add = [&](const std::string& k, const std::string& v) {
            if (out.size() > 1) out += ",";
            out += "\"" + k + "\":" + (k == field ? raw : v);
        };
        add("format", "\"" + s.format + "\"");
        add("kind", "\"" + s.kind + "\"");
        add("created", std::to_string(s.created));
        add("sha256", "\"" + s.sha256 + "\"");
        add("signature", "\"" + s.signature + "\"");
        return out + "}";
    }
    // A signature over a hand-made message, for malformed signed texts.
    std::string sig_over(const std::string& message) const {
        // Only the signature member changes; format, kind, time and digest stay valid, so the
        // earlier checks pass and the refusal comes from the signature itself.
        const auto raw = ed25519_sign(key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        return sig_with("signature", "\"" + hex_encode(raw) + "\"");
    }
};

TEST_F(VerifySignature, AcceptsSignedDocumentsInEitherForm) {
    const std::string sig = sign_document(doc, "files", 1000, key);
    EXPECT_EQ(*verify_signature(pk, "files", doc, sig), 1000u);
    auto s = *json::from_json<SignatureFile>(sig);
    EXPECT_EQ(s.format, "kssig1");
    EXPECT_EQ(s.sha256, sha256_hex(doc));
    // The same record as a JSON array, where position takes the place of names: format, kind,
    // created, sha256, signature.
    const std::string as_array = "[\"kssig1\",\"files\",1000,\"" + s.sha256 + "\",\"" + s.signature + "\"]";
    EXPECT_EQ(*verify_signature(pk, "files", doc, as_array), 1000u);
    // The exact signed text: five lines' worth of pieces would be too many, it is four, each ended
    // by a line feed, with the digest in lower case. That is why an upper-case digest still
    // verifies below.
    EXPECT_EQ(signed_message("files", 1000, "ABCdef"), "kssig1\nfiles\n1000\nabcdef\n");

    // Digest in upper case, and white space around the signature, are fine.
    std::string upper = s.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*verify_signature(pk, "files", doc, sig_with("sha256", "\"" + upper + "\"")), 1000u);
    // The doubled backslash puts the JSON escape \n into the document, so the parsed signature has
    // a leading space and a trailing line feed.
    EXPECT_EQ(*verify_signature(pk, "files", doc, sig_with("signature", "\" " + s.signature + "\\n\"")), 1000u);
}

TEST_F(VerifySignature, EachStepRefusesWithItsMessage) {
    const auto s = *json::from_json<SignatureFile>(sign_document(doc, "files", 1000, key));
    const std::string msg = signed_message("files", 1000, s.sha256);
    struct Case {
        std::string kind, sig, chain_start;
    };
    // The cases follow the checks from size and parsing through format, kind and digest to the
    // signature. A digest with a trailing space is refused, unlike a padded signature. Dropping
    // two hex digits leaves 63 bytes. Changing created to 1001 gets as far as the signature,
    // because the time is part of the signed text. The last three sign CRLF line ends, a missing
    // final line feed and an extra one, so the text must match byte for byte.
    const Case cases[] = {
        {"files", sign_document(doc, "files", 1000, key) + std::string(4097, ' '), "signature file for files is too large"},
        {"files", "{", "invalid signature file for files: "},
        {"files", sig_with("created", "-1"), "invalid signature file for files: invalid value: -1"},
        {"files", sig_with("format", "\"KSSIG1\""), "unsupported signature format for files"},
        {"deletes", sign_document(doc, "files", 1000, key), "signature was made for 'files', not 'deletes'"},
        {"files", sig_with("kind", "\"Files\""), "signature was made for 'Files', not 'files'"},
        {"files", sig_with("sha256", "\"" + s.sha256 + " \""),
         "files does not match its signature (content changed after signing)"},
        {"files", sig_with("sha256", "\"" + sha256_hex("other") + "\""),
         "files does not match its signature (content changed after signing)"},
        {"files", sig_with("signature", "\"zz\""), "signature is not hex: invalid character 'z' at position 0"},
        {"files", sig_with("signature", "\"" + s.signature.substr(2) + "\""), "signature must be 64 bytes"},
        {"files", sig_with("created", "1001"), "invalid ed25519 signature for files: "},
        {"files", sig_over("kssig1\r\nfiles\r\n1000\r\n" + s.sha256 + "\r\n"), "invalid ed25519 signature for files"},
        {"files", sig_over(msg.substr(0, msg.size() - 1)), "invalid ed25519 signature for files"},
        {"files", sig_over(msg + "\n"), "invalid ed25519 signature for files"},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(pk, c.kind, doc, c.sig);
        ASSERT_FALSE(r) << c.chain_start;
        // Compares the start of the chain, because deeper causes such as parser details may
        // follow.
        EXPECT_TRUE(r.error().chain().starts_with(c.chain_start)) << "got: " << r.error().chain();
    }
    // Another publisher's key.
    const SecretKey other = generate_secret_key();
    EXPECT_EQ(verify_signature(other.public_key(), "files", doc, sign_document(doc, "files", 1, key)).error().message(),
              "invalid ed25519 signature for files");
    // The bytes are what is signed: one changed byte is refused.
    EXPECT_FALSE(verify_signature(pk, "files", doc + " ", sign_document(doc, "files", 1, key)));
}

TEST(Trust, MissingOrUnusableRecordsCountAsZero) {
    test::TempDir dir;
    const auto path = dir / ".patcher/trust.json";
    EXPECT_EQ(load_trust(path), 0u);
    // The record may be absent, not JSON, lack the member, hold a negative time or repeat the
    // member; each reads as 0, the value with no earlier signature to compare against.
    for (const char* bad : {"not json", "{}", R"({"files_created":-5})", R"({"files_created":1,"files_created":2})"}) {
        test::write_file(path, bad);
        EXPECT_EQ(load_trust(path), 0u) << bad;
    }
    // The path still holds the last bad record, so this also shows that saving replaces it.
    ASSERT_TRUE(save_trust(path, 1001));
    EXPECT_EQ(test::read_file(path), R"({"files_created":1001})");
    EXPECT_EQ(load_trust(path), 1001u);
    test::write_file(path, R"([77])");
    EXPECT_EQ(load_trust(path), 77u);
}

TEST(Trust, RollbackRule) {
    EXPECT_EQ(check_rollback(999, 1000).error().message(),
              "the patch server offers an older manifest than the one already installed (signed 999 < 1000); "
              "refusing a possible rollback");
    // An equal time is accepted, so the manifest already installed can be offered again; only a
    // smaller one is refused.
    EXPECT_TRUE(check_rollback(1000, 1000));
    EXPECT_TRUE(check_rollback(1001, 1000));
    EXPECT_TRUE(check_rollback(0, 0));
}

}  // namespace
}  // namespace kestrum::core
