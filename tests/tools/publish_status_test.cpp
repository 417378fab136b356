/*
 * Checks the status document from its options to a signed file. make_status turns options into
 * JSON text or refuses them, and publish_status then writes that text and its signature into an
 * existing patch tree. The result is read back with verify_file, the check used for other signed
 * documents.
 */
#include "status.hpp"

#include <gtest/gtest.h>

#include "publish.hpp"
#include "common/hex.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::publish {
namespace {

TEST(PublishStatus, RefusesWhatTheLauncherWouldDropOrNeverOpen) {
    // Each case breaks one rule. The message is one character over the limit, and the four news
    // items have empty links, which are allowed, so their number is what fails.
    const struct {
        StatusOptions options;
        const char* error;
    } cases[] = {
        {{.state = "Online"}, "state must be online, maintenance or offline, not 'Online'"},
        {{.message_en = std::string(161, 'x')}, "the English message is longer than the 160 characters the launcher shows"},
        {{.news = {"16.10|a|b|https://x/1", "2|a|b|", "3|a|b|", "4|a|b|"}}, "4 news items given; the launcher shows the first 3"},
        {{.news = {"16.10|only three|parts"}}, "news item '16.10|only three|parts' is not \"date|title ro|title en|url\""},
        {{.news = {"16.10|a|b|http://x/1"}}, "the link of news item '16.10|a|b|http://x/1' must be an https:// address; the launcher opens no other"},
    };
    for (const auto& c : cases) {
        auto r = make_status(c.options);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().chain(), c.error);
    }
    // 160 characters outside ASCII are within the limit.
    std::string ro;
    // This letter takes two bytes in UTF-8, so the message has 320 bytes but 160 characters.
    // Counting bytes would refuse it.
    for (int i = 0; i < 160; ++i) ro += "ș";
    EXPECT_TRUE(make_status({.state = "maintenance", .message_ro = ro}));
}

TEST(PublishStatus, SignedIntoATreeAsTheLauncherReadsIt) {
    test::TempDir dir;
    auto r = make_status({.state = "online", .message_ro = "Beta deschis", .message_en = "Open beta",
                          .news = {"16.10|Bine ați venit|Welcome|https://example.com/n/1", "17.10|Fără link|No link|"}});
    ASSERT_TRUE(r) << r.error().chain();
    const auto key = core::generate_secret_key();
    EXPECT_EQ(publish_status(dir.path(), *r, 7, key).error().chain(),
              dir.path().string() + " is not a patch tree (it has no files.json)");
    // The same call now succeeds. An unsigned, empty list is enough, since the presence of
    // files.json marks the directory as a patch tree.
    test::write_file(dir / "files.json", "[]");
    ASSERT_TRUE(publish_status(dir.path(), *r, 7, key));
    const auto text = test::read_file(dir / "status.json");
    // Fixes the order of the fields, unescaped UTF-8 text and an empty url for an item without a
    // link.
    EXPECT_EQ(text, R"({"state":"online","messageRo":"Beta deschis","messageEn":"Open beta","news":[)"
                    R"({"date":"16.10","titleRo":"Bine ați venit","titleEn":"Welcome","url":"https://example.com/n/1"},)"
                    R"({"date":"17.10","titleRo":"Fără link","titleEn":"No link","url":""}]})");
    auto created = verify_file(hex_encode(key.public_key().bytes), "status", dir / "status.json");
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_EQ(*created, 7u);
}

}  // namespace
}  // namespace kestrum::publish
