#pragma once
// Fetching a signed document: the document and its ".sig", verified, with up to three attempts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What one attempt at a signed document received: the document, and its signature when it was
// asked for.
struct SignedFetchAnswers {
    Result<Document> document = Document{};
    std::optional<Result<Document>> signature;
};

// The document `name` under the base URL, checked against "{name}.sig". nullopt only for a
// document that is not required and that the server does not have (404). `first`, when given,
// is what the first attempt received, asked for beforehand (see SignedPrefetch); whatever it
// lacks is asked for here.
Result<std::optional<SignedDocument>> fetch_signed_document(std::string_view name, std::string_view kind,
                                                            bool required, const Url& base,
                                                            HttpClient& client, const core::PublicKey& key,
                                                            const Sleeper& sleep,
                                                            std::optional<SignedFetchAnswers> first = std::nullopt);

// Several signed documents asked for at once on a transfer loop, so that they cost one round trip
// together instead of one or two each in turn; each is then checked by fetch_signed_document, in
// whatever order the caller needs them, with its answers as the first attempt. A required
// document's signature is asked for with it; an optional one's only once the document is there
// (most servers have none of it, and the signature's request would be one for nothing).
class SignedPrefetch {
public:
    struct Wanted {
        std::string name;
        bool required = false;
    };
    // Returns once every answer is in, on a transfer loop of its own whose connections close with
    // it. A name whose URL cannot be made is left out: its own fetch says why.
    static Result<SignedPrefetch> fetch(const std::shared_ptr<HttpClient>& client, const Url& base,
                                        std::span<const Wanted> wanted);

    // The answers for `name`, once; nullopt when there are none.
    std::optional<SignedFetchAnswers> take(std::string_view name);

private:
    std::vector<std::pair<std::string, SignedFetchAnswers>> answers_;
};

}  // namespace kestrum::transfer
