// The page's traffic as every window toolkit handles it.
#include "shell/page_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/page_channel.hpp"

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

// A shell's UI thread as a list of posted work the test runs by hand.
class FakeCarrier final : public PageChannel::Carrier {
public:
    bool on_ui_thread() const override { return std::this_thread::get_id() == ui_; }
    void post(std::function<void()> fn) override {
        const std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    bool can_deliver() const override { return page; }
    void deliver(const std::vector<PageChannel::Event>& batch) override {
        for (const auto& [name, payload] : batch) delivered.push_back(name + " " + payload);
    }
    // Runs what is posted, and what that posts, until nothing is left.
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                const std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                fn = std::move(posted_.front());
                posted_.pop_front();
            }
            fn();
        }
    }

    bool page = true;
    std::vector<std::string> delivered;

private:
    std::thread::id ui_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

TEST(PageChannel, ReadyCommandsAndTheirRepliesGoThroughTheUiThread) {
    FakeCarrier ui;
    PageChannel channel(ui);
    CommandRouter router;
    std::vector<std::string> ran;
    std::thread worker;
    router.add<NoArgs>("now", [&](NoArgs, Reply r) {
        ran.push_back("now");
        r.ok("1");
    });
    router.add<NoArgs>("later", [&](NoArgs, Reply r) {
        ran.push_back("later");
        worker = std::thread([r] { r.ok("2"); });
    });
    channel.set_router(router);
    std::vector<std::string> answers;
    const auto answer = [&](std::string who) {
        return [&answers, &ui, who](bool ok, std::string text) {
            EXPECT_TRUE(ui.on_ui_thread()) << who;
            answers.push_back(who + (ok ? " ok " : " error ") + text);
        };
    };

    // Events before the page is ready wait for it.
    channel.emit("patch-progress", "{}");
    ui.run();
    EXPECT_TRUE(ui.delivered.empty());
    channel.receive("ready", std::nullopt, std::nullopt, answer("ready"));
    EXPECT_EQ(ui.delivered, (std::vector<std::string>{"patch-progress {}"}));

    // A command never runs inside the toolkit's callback that brought it.
    channel.receive("invoke", "now", "{}", answer("now"));
    channel.receive("invoke", "later", "{}", answer("later"));
    channel.receive("invoke", std::nullopt, "{}", answer("no cmd"));
    channel.receive(std::nullopt, "now", "{}", answer("no kind"));
    EXPECT_TRUE(ran.empty());
    ui.run();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "later"}));
    // The answer from another thread waits for the UI thread.
    worker.join();
    EXPECT_EQ(answers.size(), 4u);
    ui.run();
    EXPECT_EQ(answers, (std::vector<std::string>{"ready ok null", "no cmd error malformed command message",
                                                 "no kind error malformed command message", "now ok 1",
                                                 "later ok 2"}));
}

TEST(PageChannel, CommandsWaitWhileAQuestionIsOpenAndEventsWhileANewDocumentLoads) {
    FakeCarrier ui;
    PageChannel channel(ui);
    CommandRouter router;
    int ran = 0;
    router.add<NoArgs>("c", [&](NoArgs, Reply r) {
        ++ran;
        r.ok("null");
    });
    channel.set_router(router);
    const Reply::Send ignore = [](bool, std::string) {};
    channel.receive("ready", std::nullopt, std::nullopt, ignore);
    channel.pause();
    channel.receive("invoke", "c", "{}", ignore);
    ui.run();
    EXPECT_EQ(ran, 0);
    channel.resume();
    ui.run();
    EXPECT_EQ(ran, 1);

    channel.page_loading();
    channel.emit("e", "1");
    ui.run();
    EXPECT_TRUE(ui.delivered.empty());
    // Ready again, but no page can take them yet: they are kept, not lost.
    ui.page = false;
    channel.receive("ready", std::nullopt, std::nullopt, ignore);
    EXPECT_TRUE(ui.delivered.empty());
    ui.page = true;
    channel.emit("e", "2");
    ui.run();
    EXPECT_EQ(ui.delivered, (std::vector<std::string>{"e 1", "e 2"}));
}

}  // namespace
}  // namespace kestrum::shell
