#pragma once
// Signed documents: every JSON document from the patch server comes with "{name}.sig", which
// names the document kind, carries the SHA-256 of the exact bytes, and holds an Ed25519 signature
// over a fixed text made of those fields.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/ed25519.hpp"

namespace kestrum::core {

inline constexpr std::string_view kSignatureFormat = "kssig1";
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;
inline constexpr std::uint64_t kMaxDocumentBytes = 32 * 1024 * 1024;

struct SignatureFile {
    std::string format;
    std::string kind;
    std::uint64_t created = 0;
    std::string sha256;
    std::string signature;

    static constexpr auto json_fields() {
        using S = SignatureFile;
        return std::tuple{json::req("format", &S::format), json::req("kind", &S::kind),
                          json::req("created", &S::created), json::req("sha256", &S::sha256),
                          json::req("signature", &S::signature)};
    }
};

// "{name} is not signed ({name}.sig is missing)"
std::string not_signed(std::string_view name);

// "kssig1\n{kind}\n{created}\n{sha256 in lower case}\n": the exact bytes that are signed.
std::string signed_message(std::string_view kind, std::uint64_t created, std::string_view sha256);

// Checks a signature document against the document bytes; returns its `created` value.
Result<std::uint64_t> verify_signature(const PublicKey& key, std::string_view expected_kind,
                                       std::string_view document, std::string_view signature_file);

// The signature document (compact JSON) for the given bytes: the publisher's side.
std::string sign_document(std::string_view document, std::string_view kind, std::uint64_t created,
                          const SecretKey& key);

// ---- rollback trust ------------------------------------------------------------------------

struct TrustState {
    std::uint64_t files_created = 0;
    static constexpr auto json_fields() { return std::tuple{json::req("files_created", &TrustState::files_created)}; }
};

// The stored `created` of the last installed files.json; 0 when the record is missing or unusable.
std::uint64_t load_trust(const std::filesystem::path& path);
Status save_trust(const std::filesystem::path& path, std::uint64_t files_created);

// Refuses a files.json signed earlier than the one already installed; an equal time is accepted.
Status check_rollback(std::uint64_t offered, std::uint64_t stored);

}  // namespace kestrum::core
