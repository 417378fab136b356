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

}  // namespace
}  // namespace kestrum::shell
