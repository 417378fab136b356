#include "transfer/signed_fetch.hpp"

#include "core/signature.hpp"

namespace kestrum::transfer {

Result<std::optional<SignedDocument>> fetch_signed_document(std::string_view name, std::string_view kind,
                                                            bool required, const Url& base,
                                                            HttpClient& client, const core::PublicKey& key,
                                                            const Sleeper& sleep) {
    const std::string doc_name(name);
    KS_TRY_ASSIGN(const Url doc_url, base.resolve(doc_name));
    KS_TRY_ASSIGN(const Url sig_url, base.resolve(doc_name + ".sig"));

    std::optional<Error> last;
    for (int attempt = 0; attempt < kSignedFetchAttempts; ++attempt) {
        if (attempt > 0) sleep(kSignedFetchPause);

        KS_TRY_ASSIGN(auto document, fetch_document(client, doc_url, core::kMaxDocumentBytes));
        if (!document) {
            if (required) return fail("required manifest was not found: " + doc_url.str());
            return std::optional<SignedDocument>{};
        }
        // Network failures are not retried here; only a missing or failing signature is.
        KS_TRY_ASSIGN(auto signature, fetch_document(client, sig_url, core::kMaxSignatureFileBytes));
        if (!signature) {
            last = Error(core::not_signed(doc_name));
            continue;
        }
        auto created = core::verify_signature(key, kind, *document, *signature);
        if (created) return std::optional<SignedDocument>(SignedDocument{std::move(*document), *created});
        last = std::move(created).error();
    }
    return fail(doc_name + " was refused: invalid or missing signature", std::move(*last));
}

}  // namespace kestrum::transfer
