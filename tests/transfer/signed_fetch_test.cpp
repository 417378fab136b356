/*
 * Tests fetch_signed_document against a local HTTP server that counts requests and can play back
 * scripted replies. A case puts a document and its .sig on the server, signed with a key generated
 * for that case, calls the fixture's fetch, then checks the result, the recorded pauses and the
 * request counts. The fixture's fetch hides how the first answers were obtained, so both parameter
 * values share one set of expectations, apart from a single signature count.
 */
#include "transfer/signed_fetch.hpp"

#include <gtest/gtest.h>

#include "core/signature.hpp"
#include "support/patch_server.hpp"

namespace kestrum::transfer {
namespace {

using test::Reply;

// Every case runs twice: fetched on its own, and with its first attempt's answers asked for
// beforehand on a transfer loop, as a session asks for its documents together.
class SignedFetch : public ::testing::TestWithParam<bool> {
protected:
    test::PatchServer server;
    std::shared_ptr<HttpClient> http = test::loopback_client();
    core::SecretKey key = core::generate_secret_key();
    // The server must stay declared above this member: members are initialised in declaration
    // order, and the base URL is asked of the running server.
    Url base = *Url::parse(server.url("/patch/"));
    std::vector<std::chrono::milliseconds> pauses;
    // Pauses are noted, not slept, so the cases that retry take no real time and can check both
    // the number and the length of the pauses.
    Sleeper sleeper = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    const std::string doc = R"([{"fileName":"a","size":1,"hash":"00"}])";

    bool prefetched() const { return GetParam(); }

    // The result has three outcomes: an error, a success holding nothing, or a success holding the
    // document. That is why the cases test r and *r separately.
    Result<std::optional<SignedDocument>> fetch(const std::string& name, const std::string& kind, bool required) {
        std::optional<SignedFetchAnswers> first;
        if (prefetched()) {
            const SignedPrefetch::Wanted wanted[] = {{name, required}};
            auto fetched = SignedPrefetch::fetch(http, base, wanted);
            if (!fetched) return std::unexpected(std::move(fetched).error());
            auto& answers = *fetched;
            first = answers.take(name);
            EXPECT_TRUE(first);
            EXPECT_FALSE(answers.take(name));  // once
        }
        return fetch_signed_document(name, kind, required, base, *http, key.public_key(), sleeper, std::move(first));
    }
};

TEST_P(SignedFetch, VerifiedDocumentWithItsSigningTime) {
    server.put("/patch/files.json", doc);
    server.put("/patch/files.json.sig", core::sign_document(doc, "files", 42, key));
    auto r = fetch("files.json", "files", true);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->bytes, doc);
    EXPECT_EQ((*r)->created, 42u);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(server.count("/patch/files.json"), 1u);
    EXPECT_EQ(server.count("/patch/files.json.sig"), 1u);
}

TEST_P(SignedFetch, ThreeAttemptsTwoPausesThenRefusal) {
    server.put("/patch/files.json", doc);
    auto r = fetch("files.json", "files", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "files.json was refused: invalid or missing signature: files.json is not signed (files.json.sig is missing)");
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{kSignedFetchPause, kSignedFetchPause}));
    EXPECT_EQ(kSignedFetchPause, std::chrono::milliseconds(1500));
    // Only the missing signature is asked for again, never the document.
    EXPECT_EQ(server.count("/patch/files.json"), 1u);
    EXPECT_EQ(server.count("/patch/files.json.sig"), 3u);

    // A digest mismatch every time names the last attempt's reason.
    server.put("/patch/files.json.sig", core::sign_document(doc + " ", "files", 1, key));
    pauses.clear();
    EXPECT_EQ(fetch("files.json", "files", true).error().chain(),
              "files.json was refused: invalid or missing signature: files does not match its signature (content "
              "changed after signing)");
    EXPECT_EQ(pauses.size(), 2u);
}

TEST_P(SignedFetch, SuccessOnTheSecondAttemptPausesOnce) {
    server.put("/patch/files_delete.json", "[]");
    // Both replies sign the same "[]", but the first names the kind "files" while "deletes" is
    // asked for. It is refused for its kind alone; after one pause the second reply, with time 7,
    // is accepted.
    server.script("/patch/files_delete.json.sig",
                  {Reply{.body = core::sign_document("[]", "files", 1, key)}, Reply{.body = core::sign_document("[]", "deletes", 7, key)}});
    auto r = fetch("files_delete.json", "deletes", false);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ((*r)->created, 7u);
    EXPECT_EQ(pauses.size(), 1u);
}

TEST_P(SignedFetch, MissingDocumentsAndTransportErrorsEndAtOnce) {
    auto required = fetch("files.json", "files", true);
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().chain(), "required manifest was not found: " + server.url("/patch/files.json"));
    // Asked for beforehand, a required document's signature goes out with it.
    EXPECT_EQ(server.count("/patch/files.json.sig"), prefetched() ? 1u : 0u);

    // Absence of a document that is not required is a success holding nothing, not an error.
    auto optional = fetch("files_delete.json", "deletes", false);
    ASSERT_TRUE(optional);
    EXPECT_FALSE(*optional);

    // Not being required excuses only a missing document: a 500 is still an error, and it is not
    // tried again.
    server.script("/patch/status.json", {Reply{.status = 500}});
    auto broken = fetch("status.json", "status", false);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().chain(), "server returned 500 Internal Server Error for " + server.url("/patch/status.json"));
    EXPECT_EQ(server.count("/patch/status.json"), 1u);
    EXPECT_TRUE(pauses.empty());
}

TEST_P(SignedFetch, SignatureFileLimitIsExactly4096Bytes) {
    server.put("/patch/patcher.json", doc);
    const std::string sig = core::sign_document(doc, "patcher", 5, key);
    // Spaces fill the file up to exactly 4096 bytes, and the signature must still be read with
    // them behind it. One more space below makes 4097, which ends the fetch without a retry.
    server.put("/patch/patcher.json.sig", sig + std::string(4096 - sig.size(), ' '));
    auto fits = fetch("patcher.json", "patcher", false);
    ASSERT_TRUE(fits) << fits.error().chain();
    EXPECT_EQ((*fits)->created, 5u);

    server.put("/patch/patcher.json.sig", sig + std::string(4097 - sig.size(), ' '));
    auto over = fetch("patcher.json", "patcher", false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain(), "response is too large: " + server.url("/patch/patcher.json.sig"));
    EXPECT_TRUE(pauses.empty());
}

INSTANTIATE_TEST_SUITE_P(OnItsOwnOrAskedBeforehand, SignedFetch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Prefetched" : "Alone"; });

}  // namespace
}  // namespace kestrum::transfer
