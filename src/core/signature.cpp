/*
 * Binds a document to its kind, its creation time and its SHA-256 with an Ed25519 signature, and
 * refuses documents older than a remembered time. Signing hashes the document, puts the digest
 * into a fixed text and signs that text, never the document itself. Verifying checks the digest
 * against the document, then rebuilds the same text, so both sides must build it through the one
 * shared function. The verified time is what the rollback check compares with the stored one.
 */
#include "core/signature.hpp"

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/file_util.hpp"
#include "platform/fs.hpp"

namespace kestrum::core {

namespace {
// trust.json holds one number; anything much larger is not ours.
constexpr std::uint64_t kMaxTrustFileBytes = 64 * 1024;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string not_signed(std::string_view name) {
    const std::string n(name);
    return n + " is not signed (" + n + ".sig is missing)";
}

std::string signed_message(std::string_view kind, std::uint64_t created, std::string_view sha256) {
    std::string m(kSignatureFormat);
    m += '\n';
    m += kind;
    m += '\n';
    m += std::to_string(created);
    m += '\n';
    // Lower-casing here lets a signature file that spells its digest in upper case still produce
    // the bytes that were signed.
    m += ascii_lowercase(sha256);
    m += '\n';
    return m;
}

Result<std::uint64_t> verify_signature(const PublicKey& key, std::string_view expected_kind,
                                       std::string_view document, std::string_view signature_file) {
    const std::string kind(expected_kind);
    // The size is checked before parsing; a file of exactly 4096 bytes still passes.
    if (signature_file.size() > kMaxSignatureFileBytes) return fail("signature file for " + kind + " is too large");
    auto sig = json::from_json<SignatureFile>(signature_file, "signature");
    if (!sig) return fail("invalid signature file for " + kind, std::move(sig).error());
    if (sig->format != kSignatureFormat) return fail("unsupported signature format for " + kind);
    if (sig->kind != expected_kind) return fail("signature was made for '" + sig->kind + "', not '" + kind + "'");
    // The signature covers only the digest, so this comparison is what ties the document's bytes
    // to it.
    if (!digests_equal(sig->sha256, sha256_hex(document))) {
        return fail(kind + " does not match its signature (content changed after signing)");
    }
    auto raw = hex_decode(trim_unicode_whitespace(sig->signature));
    if (!raw) return fail("signature is not hex", std::move(raw).error());
    if (raw->size() != 64) return fail(std::string(kBadSignatureLength));
    // `created` and `sha256` are just claims from the file until the check below succeeds, so the
    // time is returned only after it.
    const std::string message = signed_message(expected_kind, sig->created, sig->sha256);
    if (auto ok = ed25519_verify(key, bytes_of(message), *raw); !ok) {
        return fail("invalid ed25519 signature for " + kind, std::move(ok).error());
    }
    return sig->created;
}

std::string sign_document(std::string_view document, std::string_view kind, std::uint64_t created,
                          const SecretKey& key) {
    SignatureFile sig;
    sig.format = kSignatureFormat;
    sig.kind = kind;
    sig.created = created;
    sig.sha256 = sha256_hex(document);
    const auto raw = ed25519_sign(key, bytes_of(signed_message(kind, created, sig.sha256)));
    sig.signature = hex_encode(raw);
    return json::to_json(sig);
}

std::uint64_t load_trust(const std::filesystem::path& path) {
    const auto text = platform::read_file(path, kMaxTrustFileBytes);
    if (!text) return 0;
    const auto state = json::from_json<TrustState>(*text, "trust");
    // With 0 as the stored time check_rollback accepts any offer, as a first installation needs.
    return state ? state->files_created : 0;
}

Status save_trust(const std::filesystem::path& path, std::uint64_t files_created) {
    return platform::write_json_file(path, TrustState{files_created});
}

Status check_rollback(std::uint64_t offered, std::uint64_t stored) {
    // With 200 stored, 199 is refused while 200 and 201 pass, so the same manifest can be
    // installed again.
    if (offered < stored) {
        return fail("the patch server offers an older manifest than the one already installed (signed " +
                    std::to_string(offered) + " < " + std::to_string(stored) + "); refusing a possible rollback");
    }
    return {};
}

}  // namespace kestrum::core
