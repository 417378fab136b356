#include "transfer/transfer_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/patch_server.hpp"
#include "support/random.hpp"

namespace kestrum::transfer {
namespace {

using namespace std::chrono_literals;

class Loop : public ::testing::Test {
protected:
    std::unique_ptr<TransferLoop> make(std::size_t workers = 2, std::size_t waiting = 1) {
        auto loop = TransferLoop::create(test::loopback_client(), workers, waiting);
        EXPECT_TRUE(loop) << loop.error().chain();
        return std::move(*loop);
    }

    test::PatchServer server;
};

// With nothing on the wire the loop waits without a time-out: only the wake-up of a post from
// another thread brings it back (the worker's wait gives up after ten seconds, which fails).
TEST_F(Loop, APostFromAnotherThreadWakesIt) {
    const auto loop = make();
    std::mutex m;
    std::condition_variable ran_cv;
    bool ran = false, waited_out = false;
    loop->run_on_worker(
        [&] {
            std::thread poster([&] {
                std::this_thread::sleep_for(50ms);  // the loop is waiting by now
                loop->post([&] {
                    EXPECT_TRUE(loop->on_loop());
                    std::lock_guard lock(m);
                    ran = true;
                    ran_cv.notify_all();
                });
            });
            std::unique_lock lock(m);
            waited_out = !ran_cv.wait_for(lock, 10s, [&] { return ran; });
            lock.unlock();
            poster.join();
        },
        [] {});
    loop->run();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(waited_out);
}

// run() returns at once when nothing was given, and otherwise once the last of a chain of posts,
// workers' work and their continuations has run; continuations run on the loop, in order.
TEST_F(Loop, ItReturnsOnceNothingIsLeftAndRunsContinuationsInOrder) {
    const auto loop = make();
    loop->run();

    std::vector<int> order;
    std::atomic<int> on_workers{0};
    for (int i = 0; i < 20; ++i) loop->post([&, i] { order.push_back(i); });
    std::vector<int> thens;
    loop->post([&] {
        // One waiting thread, so that the work ends in the order it was given.
        for (int i = 0; i < 5; ++i) {
            loop->run_waiting(
                [&] {
                    if (!loop->on_loop()) ++on_workers;
                },
                [&, i] {
                    EXPECT_TRUE(loop->on_loop());
                    thens.push_back(i);
                    if (i == 4) loop->post([&] { order.push_back(99); });
                });
        }
    });
    loop->run();
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    expected.push_back(99);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(thens, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(on_workers.load(), 5);
}

// A request that cannot be made (a scheme the client refuses) ends through run(), never inside
// the call that started it, so that a caller's state is whole when `done` comes.
TEST_F(Loop, ARefusedStartEndsFromTheLoopNeverInsideTheStart) {
    const auto loop = make();
    int ended = 0;
    loop->post([&] {
        for (const char* url : {"ftp://127.0.0.1/x", "https://"}) {
            loop->start(url, {}, {}, [&](TransferOutcome outcome) {
                EXPECT_EQ(outcome.kind, TransferOutcome::Kind::SendFailed);
                EXPECT_TRUE(outcome.error);
                ++ended;
            });
            EXPECT_EQ(ended, 0) << url;
        }
    });
    loop->run();
    EXPECT_EQ(ended, 2);
}

// A transfer paused by its handler gets nothing until it is resumed, from any thread through the
// loop, and then the whole body, the piece it was paused at included; resuming a transfer that
// has ended does nothing.
TEST_F(Loop, APausedTransferResumesWithNothingLost) {
    const std::string body = test::pseudo_random_text(5, 3 * 1024 * 1024);
    server.put("/files/a.bin", body);
    const auto loop = make();
    std::string got;
    int refusals = 0;
    std::size_t received_when_refused = 0;
    std::optional<TransferOutcome> outcome;
    std::thread resumer;
    TransferId id = 0;
    loop->post([&] {
        ResponseHandler h;
        h.has_room = [&] {
            // Pauses twice: at the first piece and half-way.
            const bool pause = (refusals == 0 && got.empty()) || (refusals == 1 && got.size() >= body.size() / 2);
            if (!pause) return true;
            ++refusals;
            received_when_refused = got.size();
            if (resumer.joinable()) resumer.join();
            resumer = std::thread([&, at = id] {
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(got.size(), received_when_refused);  // nothing came meanwhile
                loop->post([&, at] { loop->resume(at); });
            });
            return false;
        };
        h.on_data = [&](std::span<const std::uint8_t> piece) {
            got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        };
        id = loop->start(server.url("/files/a.bin"), {kIdentityEncoding}, h, [&](TransferOutcome o) {
            outcome = std::move(o);
            loop->resume(id);
        });
    });
    loop->run();
    if (resumer.joinable()) resumer.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, TransferOutcome::Kind::Complete);
    EXPECT_EQ(refusals, 2);
    EXPECT_TRUE(got == body) << got.size();
}

}  // namespace
}  // namespace kestrum::transfer
