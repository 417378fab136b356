/*
 * Tests how the shell answers its page: a reply that reaches its callback once, the content type
 * chosen for a file name, and the check of which addresses may fill the window. The reply test
 * counts callback runs, while the other two compare results for fixed inputs.
 */
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrum::shell {
namespace {

struct Sent {
    int count = 0;
    bool ok = false;
    std::string text;
};

// The callback keeps a reference, so the Sent must outlive the Reply, which calls it even when
// dropped unanswered.
Reply recorder(Sent& sent) {
    return Reply([&sent](bool ok, std::string text) {
        ++sent.count;
        sent.ok = ok;
        sent.text = std::move(text);
    });
}

TEST(Reply, AnsweredOnceFromAnyThreadOrDroppedWithAnError) {
    Sent first;
    {
        Reply r = recorder(first);
        // The thread holds its own copy, and join makes sure its answer comes before the late
        // error.
        std::thread([r] { r.ok("{\"a\":1}"); }).join();
        r.error("too late");
    }
    EXPECT_EQ(first.count, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text, "{\"a\":1}");

    Sent dropped;
    { Reply r = recorder(dropped); }
    EXPECT_EQ(dropped.count, 1);
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.text, "command dropped without a reply");
}

TEST(ContentType, ByExtension) {
    EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("js/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("fonts/a.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("licenses/OFL.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

TEST(PageDocument, OnlyThePageItselfMayFillTheWindow) {
    const struct {
        const char* uri;
        bool allowed;
    } cases[] = {
        {"app://launcher/", true},
        {"app://launcher/index.html", true},
        {"app://launcher/index.html?lang=en#top", true},
        {"app://launcher/?lang=en", true},
        {"app://launcher/licenses/OFL.txt", false},  // an asset, not the page
        {"app://launcher/unknown", false},
        {"app://launcher/index.html/x", false},
        {"app://launcher", false},
        {"app://launcherx/index.html", false},
        {"https://example.com/index.html", false},
        {"", false},
    };
    // The origin must be followed by a slash, which rules out launcherx; a query or fragment does
    // not matter.
    for (const auto& c : cases) EXPECT_EQ(is_page_document(c.uri, "app://launcher", "index.html"), c.allowed) << c.uri;
}

}  // namespace
}  // namespace kestrum::shell
