// The page's traffic as every window toolkit handles it.
#include "shell/page_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/router.hpp"

namespace kestrum::shell {
namespace {

TEST(CommandQueue, RunsInOrderOneAtATimeAndWaitsWhileAQuestionIsOpen) {
    CommandQueue queue;
    CommandRouter router;
    std::vector<std::string> ran;
    router.add<NoArgs>("a", [&](NoArgs, Reply r) {
        ran.push_back("a");
        queue.run(router);  // a nested main loop inside a command must not run the next one
        ran.push_back("a ends");
        r.ok("null");
    });
    router.add<NoArgs>("b", [&](NoArgs, Reply r) {
        ran.push_back("b");
        r.ok("null");
    });
    const auto reply = [] { return Reply([](bool, std::string) {}); };
    queue.pause();
    queue.push("a", "{}", reply());
    queue.push("b", "{}", reply());
    queue.run(router);
    EXPECT_TRUE(ran.empty());
    queue.resume();
    queue.run(router);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "a ends", "b"}));
    EXPECT_TRUE(queue.empty());
}

TEST(EventQueue, HoldsEventsInOrderUntilThePageIsReadyAndSchedulesOnce) {
    EventQueue events;
    EXPECT_TRUE(events.push("p", "1"));  // the first asks for a delivery...
    std::thread([&] { EXPECT_FALSE(events.push("p", "2")); }).join();  // ...the next ones wait for it
    EXPECT_TRUE(events.take(true).empty());  // not ready: nothing goes, nothing is lost
    events.set_page_ready(true);
    EXPECT_TRUE(events.push("q", "3"));
    EXPECT_TRUE(events.take(false).empty());  // the view cannot receive yet
    EXPECT_TRUE(events.push("q", "4"));
    const auto batch = events.take(true);
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0], (EventQueue::Event{"p", "1"}));
    EXPECT_EQ(batch[3], (EventQueue::Event{"q", "4"}));
    EXPECT_TRUE(events.take(true).empty());
}

}  // namespace
}  // namespace kestrum::shell
