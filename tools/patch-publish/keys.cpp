// Keys and signatures: the secret key file, signing a document and checking one as the launcher does.
#include "publish.hpp"

#include <algorithm>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "core/signature.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "tree_files.hpp"
#include "common/path_text.hpp"

namespace kestrum::publish {

namespace {

// The key file holds 65 bytes; a much larger file is not a key file.
constexpr std::uint64_t kMaxSecretKeyFileBytes = 1024;

// Zeroes the size() bytes of the string in place and leaves its length as it was. The writes go
// through a volatile pointer because plain stores to a buffer that is about to be freed may be
// dropped as dead by the optimiser.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// Refuses a kind outside kDocumentKinds. Both callers run it before they open a file, so a
// mistyped kind is reported as such and not as a read or signature error.
Status check_kind(std::string_view kind) {
    if (std::find(kDocumentKinds.begin(), kDocumentKinds.end(), kind) == kDocumentKinds.end()) {
        return fail("unknown document kind '" + std::string(kind) + "'");
    }
    return {};
}

}  // namespace

std::uint64_t unix_now() {
    const std::uint64_t ticks = platform::precise_time();
    // The subtraction is unsigned, so a clock before the Unix epoch would wrap to a huge value; it
    // gives 0 instead. Division drops the fraction: 25,000,000 ticks past the epoch is 2 seconds.
    return ticks < platform::kUnixEpochTicks ? 0 : (ticks - platform::kUnixEpochTicks) / 10'000'000;
}

Result<std::string> keygen(const Path& secret_key_file) {
    KS_TRY_ASSIGN(const auto info, platform::file_info(secret_key_file, platform::Follow::No));
    if (info.exists) return fail("refusing to overwrite existing secret key " + path_to_utf8(secret_key_file));
    const core::SecretKey key = core::generate_secret_key();
    std::string text;
    text.reserve(65);  // no reallocation leaves a copy of the seed behind
    std::string hex = hex_encode(key.seed());
    text += hex;
    wipe(hex);
    text += '\n';
    auto written = platform::create_private_file(secret_key_file, text);
    // Wiped before the result is looked at, so the failure path clears the text too.
    wipe(text);
    if (!written) return fail("cannot create secret key " + path_to_utf8(secret_key_file), std::move(written).error());
    return hex_encode(key.public_key().bytes);
}

Result<core::SecretKey> load_secret_key(const Path& secret_key_file) {
    auto text = platform::read_file(secret_key_file, kMaxSecretKeyFileBytes);
    if (!text) return fail("cannot read secret key " + path_to_utf8(secret_key_file), std::move(text).error());
    // Built up front since two checks below return it; it names the path and the expected form
    // only.
    const Error malformed("secret key " + path_to_utf8(secret_key_file) + " does not hold 64 hexadecimal digits");
    if (!is_valid_utf8(*text)) {
        wipe(*text);
        return std::unexpected(malformed);
    }
    // Trimming lets the newline that keygen writes, or one added by an editor, pass. 64 digits
    // decode to the 32 bytes required below; 62 digits would give 31 and be refused.
    auto seed = hex_decode(trim_unicode_whitespace(*text));
    wipe(*text);
    if (!seed || seed->size() != 32) {
        if (seed) std::fill(seed->begin(), seed->end(), std::uint8_t{0});
        return std::unexpected(malformed);
    }
    auto key = core::SecretKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
    // The key has been made from the seed by now, so this buffer can be cleared; clearing it any
    // earlier would derive the key from zeros.
    volatile std::uint8_t* p = seed->data();
    for (std::size_t i = 0; i < seed->size(); ++i) p[i] = 0;
    return key;
}

Status sign_file(const Path& document, std::string_view kind, std::uint64_t created, const core::SecretKey& key) {
    KS_TRY(check_kind(kind));
    auto text = platform::read_file(document, core::kMaxDocumentBytes);
    if (!text) return fail("cannot read " + path_to_utf8(document), std::move(text).error());
    // The signature is made over the bytes just read, together with the kind and time, so a later
    // edit of the document needs a new signature.
    return write_document(sig_path(document), core::sign_document(*text, kind, created, key));
}

// Kind and public key are parsed before either file is read. The time returned comes out of the
// signature file, and only when the signature verifies.
Result<std::uint64_t> verify_file(std::string_view public_key_hex, std::string_view kind, const Path& document) {
    KS_TRY(check_kind(kind));
    KS_TRY_ASSIGN(const auto key, config::parse_manifest_public_key(public_key_hex));
    auto text = platform::read_file(document, core::kMaxDocumentBytes);
    if (!text) return fail("cannot read " + path_to_utf8(document), std::move(text).error());
    auto sig = platform::read_file(sig_path(document), core::kMaxSignatureFileBytes);
    if (!sig) return fail("cannot read " + path_to_utf8(sig_path(document)), std::move(sig).error());
    return core::verify_signature(key, kind, *text, *sig);
}

}  // namespace kestrum::publish
