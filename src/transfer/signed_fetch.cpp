/*
 * Fetches documents with their ".sig" companions and hands the bytes out only once
 * verify_signature accepts them. SignedPrefetch asks for several pairs at once on one loop and
 * holds the answers by name; take() moves one set out, and fetch_signed_document uses it in place
 * of its first attempt's requests. Later attempts ask through the given client. A failed request
 * ends the fetch at once, while a missing or rejected signature leads to another attempt until
 * they run out.
 */
#include "transfer/signed_fetch.hpp"

#include <memory>
#include <utility>

#include "core/signature.hpp"
#include "transfer/transfer_loop.hpp"

namespace kestrum::transfer {

Result<std::optional<SignedDocument>> fetch_signed_document(std::string_view name, std::string_view kind,
                                                            bool required, const Url& base,
                                                            HttpClient& client, const core::PublicKey& key,
                                                            const Sleeper& sleep,
                                                            std::optional<SignedFetchAnswers> first) {
    const std::string doc_name(name);
    KS_TRY_ASSIGN(const Url doc_url, base.resolve(doc_name));
    KS_TRY_ASSIGN(const Url sig_url, base.resolve(doc_name + ".sig"));

    std::optional<Error> last;
    // A document whose signature was missing is kept for the next attempt: only the signature is
    // asked for again (a 30 MiB files.json would otherwise come three times to be refused).
    Document kept;
    for (int attempt = 0; attempt < kSignedFetchAttempts; ++attempt) {
        if (attempt > 0) sleep(kSignedFetchPause);

        // Only the first attempt uses the prefetched answers; the later ones must see what the
        // server says now.
        std::optional<SignedFetchAnswers> given = attempt == 0 ? std::move(first) : std::nullopt;
        // The exchange empties `kept`, so a document is carried over only after a missing
        // signature. When a signature arrives but does not verify, the next attempt fetches both
        // again, since the mismatch does not tell which of the two is wrong.
        Result<Document> got = kept    ? Result<Document>(std::exchange(kept, std::nullopt))
                               : given ? std::move(given->document)
                                       : fetch_document(client, doc_url, core::kMaxDocumentBytes);
        KS_TRY_ASSIGN(auto document, std::move(got));
        if (!document) {
            if (required) return fail("required manifest was not found: " + doc_url.str());
            return std::optional<SignedDocument>{};
        }
        // Network failures are not retried here; only a missing or failing signature is.
        KS_TRY_ASSIGN(auto signature, given && given->signature
                                          ? std::move(*given->signature)
                                          : fetch_document(client, sig_url, core::kMaxSignatureFileBytes));
        if (!signature) {
            last = Error(core::not_signed(doc_name));
            kept = std::move(document);
            continue;
        }
        auto created = core::verify_signature(key, kind, *document, *signature);
        if (created) return std::optional<SignedDocument>(SignedDocument{std::move(*document), *created});
        last = std::move(created).error();
    }
    // An attempt that neither returns nor succeeds has set `last`, so it holds the final attempt's
    // reason here.
    return fail(doc_name + " was refused: invalid or missing signature", std::move(*last));
}

namespace {

// One wanted document's requests on the loop, and where their answers go.
struct Asked {
    Asked(Url sig, bool req, SignedFetchAnswers& to) : sig_url(std::move(sig)), required(req), answers(&to) {}
    Url sig_url;
    bool required;
    // Points into the answers_ of the prefetch being filled, which must not move its elements
    // while requests run.
    SignedFetchAnswers* answers;
    std::unique_ptr<DocumentFetch> document, signature;
};

void ask_signature(TransferLoop& loop, Asked& asked) {
    asked.signature = std::make_unique<DocumentFetch>(asked.sig_url, core::kMaxSignatureFileBytes);
    fetch_document(loop, *asked.signature, [&asked](Result<Document> got) { asked.answers->signature = std::move(got); });
}

}  // namespace

Result<SignedPrefetch> SignedPrefetch::fetch(const std::shared_ptr<HttpClient>& client, const Url& base,
                                             std::span<const Wanted> wanted) {
    KS_TRY_ASSIGN(const auto own_loop, TransferLoop::create(client, 1));
    TransferLoop& loop = *own_loop;
    SignedPrefetch out;
    // Room for every wanted name up front keeps emplace_back from reallocating, which would leave
    // the earlier requests' `answers` pointers dangling.
    out.answers_.reserve(wanted.size());
    // Held by pointer because the callbacks capture an Asked by reference, and this vector does
    // grow.
    std::vector<std::unique_ptr<Asked>> asked;
    for (const Wanted& w : wanted) {
        auto doc_url = base.resolve(w.name);
        auto sig_url = base.resolve(w.name + ".sig");
        if (!doc_url || !sig_url) continue;
        auto& answers = out.answers_.emplace_back(w.name, SignedFetchAnswers{}).second;
        auto& a = *asked.emplace_back(std::make_unique<Asked>(std::move(*sig_url), w.required, answers));
        a.document = std::make_unique<DocumentFetch>(*doc_url, core::kMaxDocumentBytes);
        fetch_document(loop, *a.document, [&loop, &a](Result<Document> got) {
            a.answers->document = std::move(got);
            // Both tests are needed: the first is for a request that succeeded, the second for a
            // document that exists. Otherwise the signature stays unset.
            if (!a.required && a.answers->document && *a.answers->document) ask_signature(loop, a);
        });
        if (w.required) ask_signature(loop, a);
    }
    // The callbacks refer to locals of this function, so it may return only after run() has
    // finished every request, including the signatures asked for from callbacks.
    loop.run();
    return out;
}

std::optional<SignedFetchAnswers> SignedPrefetch::take(std::string_view name) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->first != name) continue;
        auto answers = std::move(it->second);
        // With the entry gone, a second call for the name gives nullopt, and that fetch makes its
        // own first requests.
        answers_.erase(it);
        return answers;
    }
    return std::nullopt;
}

}  // namespace kestrum::transfer
