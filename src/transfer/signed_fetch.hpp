#pragma once
// Fetching a signed document: the document and its ".sig", verified, with up to three attempts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"
#include "core/ed25519.hpp"
#include "transfer/patch_tree.hpp"

namespace kestrum::transfer {

struct SignedDocument {
    std::string bytes;
    std::uint64_t created = 0;
};

inline constexpr int kSignedFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kSignedFetchPause{1500};

// The document `name` under the base URL, checked against "{name}.sig". nullopt only for a
// document that is not required and that the server does not have (404).
Result<std::optional<SignedDocument>> fetch_signed_document(std::string_view name, std::string_view kind,
                                                            bool required, const Url& base,
                                                            HttpClient& client, const core::PublicKey& key,
                                                            const Sleeper& sleep);

}  // namespace kestrum::transfer
