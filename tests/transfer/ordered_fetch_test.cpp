#include "transfer/ordered_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Records what is running and held while a fetch of `sizes` runs; the reader releases each item
// as soon as it has taken it.
struct Watch {
    std::mutex m;
    std::vector<std::size_t> started;
    std::size_t running = 0, most_running = 0;
    std::uint64_t held = 0, most_held = 0;  // by buffer capacity, as the fetcher counts
    std::vector<std::uint64_t> capacity;    // of the buffer each item was given

    Status fetch(std::size_t i, std::string& body, std::uint64_t size) {
        {
            std::lock_guard lock(m);
            started.push_back(i);
            capacity.resize(std::max(capacity.size(), i + 1));
            capacity[i] = body.capacity();
            body.reserve(size);
            held += body.capacity();
            most_held = std::max(most_held, held);
            most_running = std::max(most_running, ++running);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 - i));  // later items finish first
        body.append(size, static_cast<char>('a' + i));
        std::lock_guard lock(m);
        --running;
        return {};
    }

    void read_all(OrderedFetch& fetch, const std::vector<std::uint64_t>& sizes) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto r = fetch.take(i);
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(*r, std::string(sizes[i], static_cast<char>('a' + i)));
            {
                std::lock_guard lock(m);
                held -= r->capacity();
            }
            fetch.release(i, std::move(*r));
        }
    }
};

TEST(OrderedFetch, ResultsComeInOrderWithinTheLimits) {
    // The 120-byte item is larger than the whole allowance: it must go alone.
    const std::vector<std::uint64_t> sizes{40, 40, 40, 10, 10, 10, 10, 120, 10, 10, 30, 30};
    Watch w;
    {
        OrderedFetch fetch(sizes, {.in_flight = 3, .held_bytes = 100},
                           [&](std::size_t i, std::string& body, const std::function<bool()>&) {
                               return w.fetch(i, body, sizes[i]);
                           });
        w.read_all(fetch, sizes);
    }
    std::ranges::sort(w.started);  // as the fetches note them, neighbours may swap
    EXPECT_EQ(w.started, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(w.most_running, 3u);
    EXPECT_LE(w.most_held, 120u);  // 100, or the large item alone
}

TEST(OrderedFetch, ReleasedBuffersAreReusedAndCountWithTheirRoom) {
    // After the 100-byte item, its buffer goes to item 1, which then fills the allowance alone
    // although it needs only 10 bytes: items 1 and 2 never overlap.
    const std::vector<std::uint64_t> sizes{100, 10, 10};
    Watch w;
    {
        OrderedFetch fetch(sizes, {.in_flight = 2, .held_bytes = 100},
                           [&](std::size_t i, std::string& body, const std::function<bool()>&) {
                               return w.fetch(i, body, sizes[i]);
                           });
        w.read_all(fetch, sizes);
    }
    EXPECT_LT(w.capacity[0], 100u);  // a new string
    EXPECT_GE(w.capacity[1], 100u);
    EXPECT_EQ(w.most_running, 1u);
    EXPECT_LE(w.most_held, 100u + 15u);  // the 10-byte strings' own small-string room
}

TEST(OrderedFetch, TheFirstFailureInOrderIsReportedAndLaterFetchesStop) {
    // Once four are out, item 1 fails first; items 2 and 3 are told to give up; item 0 fails only
    // after that, yet its failure is the one the reader sees, and item 4 is never started.
    std::atomic<int> gave_up{0};
    std::mutex m;
    std::set<std::size_t> started;
    OrderedFetch fetch(std::vector<std::uint64_t>(6, 1), {.in_flight = 4, .held_bytes = 100},
                       [&](std::size_t i, std::string&, const std::function<bool()>& keep_going) -> Status {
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
                           [&](std::size_t, std::string& body, const std::function<bool()>& keep_going) -> Status {
                               ++started;
                               if (wait_for([&] { return !keep_going(); })) ++stopped;
                               body = "late";
                               return {};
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
