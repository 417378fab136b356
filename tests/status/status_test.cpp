/*
 * Tests the server status the launcher shows: how a received status is cut down for the page, how
 * the client's language is read from locale.cfg, and how the signed status.json is requested and
 * judged. The first two work without a server. The request test publishes a document and its
 * signature on a local one, then changes them between calls to go from accepted to absent to
 * refused.
 */
#include "status/status.hpp"

#include <gtest/gtest.h>

#include "support/patch_server.hpp"
#include "support/publisher.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::status {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(StatusProcessing, KeepsOnlyWhatThePageShows) {
    ServerStatus s;
    s.state = "Online";
    // One letter over the limit of 160. The letter takes two bytes in UTF-8, so 320 bytes must
    // remain; a cut at 160 bytes would leave only 80 letters.
    s.message_ro = repeat("ă", 161);
    s.message_en = repeat("x", 160);
    for (int i = 0; i < 5; ++i) s.news.push_back({"d" + std::to_string(i), "ro", "en", "https://x/" + std::to_string(i)});
    const ServerStatus p = process_status(s);
    // "Online" with a capital is none of the three known states, so it becomes empty.
    EXPECT_EQ(p.state, "");
    EXPECT_EQ(p.message_ro, repeat("ă", 160));  // characters, not bytes
    EXPECT_EQ(p.message_en, s.message_en);
    ASSERT_EQ(p.news.size(), 3u);
    EXPECT_EQ(p.news[2].date, "d2");
    for (const char* state : {"online", "maintenance", "offline"}) {
        s.state = state;
        EXPECT_EQ(process_status(s).state, state);
    }
}

TEST(ClientLanguage, FromTheLastWordOfLocaleCfg) {
    const struct {
        std::optional<std::string> content;
        std::string language;
    } cases[] = {
        {std::nullopt, "ro"},            // missing
        {"", "ro"},                      // empty
        {" \r\n\t", "ro"},               // no word
        {"1250 RO", "ro"},               // after a code page, any case
        {"1252 ro\r\n", "ro"},           // white space after the word
        {"1252 de", "en"},
        {"ro en", "en"},
        {"1250\xC2\xA0ro", "ro"},        // no-break space separates words too
        {"1250 r\xC3\xB6", "en"},
        {"1250 ro\xFF", "ro"},           // not UTF-8
    };
    // Only the last word decides: "ro" in any case gives ro, another word gives en, and no word at
    // all falls back to ro.
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.content) test::write_file(dir / "locale.cfg", *c.content);
        EXPECT_EQ(read_client_language(dir.path()), c.language) << (c.content ? *c.content : "(missing)");
    }
}

class StatusRequest : public ::testing::Test {
protected:
    test::PatchServer server;
    test::Publisher tree{server};
    std::vector<std::chrono::milliseconds> pauses;
    // Notes each pause asked for and returns at once, so a request that pauses does not slow the
    // test.
    transfer::Sleeper sleeper = [this](std::chrono::milliseconds d) { pauses.push_back(d); };

    Result<std::optional<ServerStatus>> request() { return request_status(tree.config(), sleeper); }
};

TEST_F(StatusRequest, AcceptedProcessedAbsentAndRefused) {
    tree.put_signed("status.json", "status",
                    R"({"state":"maintenance","messageEn":"back at 5","news":[{"date":"16.10","titleRo":"Bine","url":"https://n/1"}],"extra":1})");
    auto r = request();
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->state, "maintenance");
    EXPECT_EQ((*r)->message_en, "back at 5");
    EXPECT_EQ((*r)->message_ro, "");
    ASSERT_EQ((*r)->news.size(), 1u);
    EXPECT_EQ((*r)->news[0].title_en, "");
    EXPECT_EQ((*r)->news[0].url, "https://n/1");
    // The document and its signature went out together, each on a connection of its own (HTTP/1.1).
    ASSERT_EQ(server.requests().size(), 2u);
    // Different client ports show that two connections were used.
    EXPECT_NE(server.requests()[0].client_port, server.requests()[1].client_port);

    // No document on the server: nothing, and no error.
    server.remove("/patch/status.json");
    server.remove("/patch/status.json.sig");
    r = request();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);

    // Signed for another kind: refused.
    server.put("/patch/status.json", "{}");
    // Signed with the publisher's own key, so the kind, "files" where "status" is expected, is
    // what gets it refused.
    server.put("/patch/status.json.sig", core::sign_document("{}", "files", 1, tree.key));
    r = request();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("status.json was refused"), std::string::npos) << r.error().chain();

    // Signed, but not a status document.
    tree.put_signed("status.json", "status", R"({"state":1})");
    // The signature holds this time; reading fails because state is a number and not text.
    r = request();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("invalid type"), std::string::npos) << r.error().chain();
}

}  // namespace
}  // namespace kestrum::status
