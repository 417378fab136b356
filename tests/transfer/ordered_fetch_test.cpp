#include "transfer/ordered_fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace kestrum::transfer {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, at most a few seconds (a fetch that is never told to stop ends anyway).
template <class Pred>
bool wait_for(Pred done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(OrderedFetch, ResultsComeInOrderWithinTheLimits) {
    // The 120-byte item is larger than the whole allowance: it must go alone.
    const std::vector<std::uint64_t> sizes{40, 40, 40, 10, 10, 10, 10, 120, 10, 10, 30, 30};
    const OrderedFetch::Limits limits{.in_flight = 3, .held_bytes = 100};
    std::mutex m;
    std::uint64_t held = 0, most_held = 0;
    std::size_t running = 0, most_running = 0;
    std::vector<std::size_t> started;
    OrderedFetch fetch(sizes, limits, [&](std::size_t i, const std::function<bool()>&) -> Result<std::string> {
        {
            std::lock_guard lock(m);
            started.push_back(i);
            held += sizes[i];
            most_held = std::max(most_held, sizes[i] > limits.held_bytes ? held - sizes[i] : held);
            most_running = std::max(most_running, ++running);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (sizes.size() - i)));  // later items finish first
        std::lock_guard lock(m);
        --running;
        return "item " + std::to_string(i);
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto r = fetch.take(i);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, "item " + std::to_string(i));
        {
            std::lock_guard lock(m);
            held -= sizes[i];
        }
        fetch.release(i);
    }
    std::lock_guard lock(m);
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(most_running, 3u);
    EXPECT_LE(most_held, 100u);  // 120 went with nothing else held
}

TEST(OrderedFetch, TheFirstFailureInOrderIsReportedAndLaterFetchesStop) {
    // Once four are out, item 1 fails first; items 2 and 3 are told to give up; item 0 fails only
    // after that, yet its failure is the one the reader sees, and item 4 is never started.
    std::atomic<int> gave_up{0};
    std::mutex m;
    std::set<std::size_t> started;
    OrderedFetch fetch(std::vector<std::uint64_t>(6, 1), {.in_flight = 4, .held_bytes = 100},
                       [&](std::size_t i, const std::function<bool()>& keep_going) -> Result<std::string> {
                           {
                               std::lock_guard lock(m);
                               started.insert(i);
                           }
                           if (i == 1) {
                               EXPECT_TRUE(wait_for([&] {
                                   std::lock_guard lock(m);
                                   return started.size() == 4;
                               }));
                               return fail("item 1 failed");
                           }
                           if (i == 0) {
                               EXPECT_TRUE(wait_for([&] { return gave_up == 2; }));
                               EXPECT_TRUE(keep_going());
                               return fail("item 0 failed");
                           }
                           EXPECT_TRUE(wait_for([&] { return !keep_going(); })) << "item " << i;
                           ++gave_up;
                           return fail("given up");
                       });
    auto first = fetch.take(0);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().chain(), "item 0 failed");
    EXPECT_EQ(gave_up, 2);
    std::lock_guard lock(m);
    EXPECT_EQ(started, (std::set<std::size_t>{0, 1, 2, 3}));
}

TEST(OrderedFetch, LeavingEarlyStopsEveryFetch) {
    std::atomic<int> started{0}, stopped{0};
    std::chrono::steady_clock::time_point leaving;
    {
        OrderedFetch fetch(std::vector<std::uint64_t>(8, 1), {.in_flight = 3, .held_bytes = 100},
                           [&](std::size_t, const std::function<bool()>& keep_going) -> Result<std::string> {
                               ++started;
                               if (wait_for([&] { return !keep_going(); })) ++stopped;
                               return std::string("late");
                           });
        ASSERT_TRUE(wait_for([&] { return started == 3; }));
        leaving = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - leaving, 1s);
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(started, 3);
}

}  // namespace
}  // namespace kestrum::transfer
