#pragma once
// Fetching ahead of a reader that takes the results in order: the chunked update's Range requests
// run on a few threads (sharing the session's HTTP client, as parallel downloads do) while the
// file is written front to back.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/guarded.hpp"

namespace kestrum::transfer {

// Fetches items 0..n-1 into memory, starting them in order while fewer than `in_flight` are out
// and the bytes held (by items started and not yet released) stay within `held_bytes`; an item
// larger than that still goes, alone. take() hands the results over in the same order, so the
// failure a reader sees first is the first in order, not the first in time. A failure stops the
// fetches of the items after it (not started, or told to give up through keep_going); the
// destructor stops all of them and waits for the threads.
//
// Released buffers are handed to later fetches: memory freed on one thread and allocated again
// on another would otherwise stay with each thread's allocator, well beyond the bound. A reused
// buffer counts with its whole capacity.
class OrderedFetch {
public:
    struct Limits {
        std::size_t in_flight = 4;
        std::uint64_t held_bytes = 64 * 1024 * 1024;
    };
    // fetch(item, body, keep_going) fills `body` (empty, perhaps with room from an earlier item);
    // keep_going() turns false when the item is no longer wanted.
    using Fetch = std::function<Status(std::size_t, std::string&, const std::function<bool()>&)>;

    OrderedFetch(std::vector<std::uint64_t> sizes, Limits limits, Fetch fetch);
    ~OrderedFetch();
    OrderedFetch(const OrderedFetch&) = delete;
    OrderedFetch& operator=(const OrderedFetch&) = delete;

    // Waits for an item; each is taken once, in order.
    Result<std::string> take(std::size_t item) KS_EXCLUDES(mutex_);
    // The reader is done with a taken item: its buffer goes to the next fetches.
    void release(std::size_t item, std::string&& buffer) KS_EXCLUDES(mutex_);

private:
    void stop_from(std::size_t item) KS_EXCLUDES(mutex_);
    std::uint64_t cost_of_next() const KS_REQUIRES(mutex_);
    bool may_start() const KS_REQUIRES(mutex_);
    void work() KS_EXCLUDES(mutex_);

    const std::vector<std::uint64_t> sizes_;
    const Limits limits_;
    const Fetch fetch_;
    mutable Mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::optional<Result<std::string>>> results_ KS_GUARDED_BY(mutex_);
    // What each started item counts against held_bytes.
    std::vector<std::uint64_t> costs_ KS_GUARDED_BY(mutex_);
    std::vector<std::string> spare_ KS_GUARDED_BY(mutex_);  // released buffers, emptied
    std::size_t next_ KS_GUARDED_BY(mutex_) = 0;            // the next item to start
    std::uint64_t held_ KS_GUARDED_BY(mutex_) = 0;
    std::atomic<std::size_t> stop_from_;  // the first item no longer wanted; the count while all are
    std::vector<std::thread> threads_;
};

}  // namespace kestrum::transfer
