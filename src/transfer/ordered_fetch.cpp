/*
 * Runs a fetch function for numbered items on a few threads and hands the results to a reader in
 * item order. Each thread in work() waits until the next item fits the memory bound, claims it,
 * fetches it unlocked and stores the result for take(). release() gives the item's bytes and
 * buffer back, which lets waiting threads go on. The reader has to stop at the first failed item,
 * because later ones may not be fetched and take() would wait for them without end.
 */
#include "transfer/ordered_fetch.hpp"

#include <algorithm>

namespace kestrum::transfer {

OrderedFetch::OrderedFetch(std::vector<std::uint64_t> sizes, Limits limits, Fetch fetch)
    : sizes_(std::move(sizes)),
      limits_(limits),
      fetch_(std::move(fetch)),
      results_(sizes_.size()),
      costs_(sizes_.size()),
      stop_from_(sizes_.size()) {
    const std::size_t threads = std::min(sizes_.size(), std::max<std::size_t>(limits_.in_flight, 1));
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

OrderedFetch::~OrderedFetch() {
    stop_from(0);
    for (auto& t : threads_) t.join();
}

Result<std::string> OrderedFetch::take(std::size_t item) {
    MutexLock lock(mutex_);
    while (!results_[item].has_value()) lock.wait(wake_);
    auto result = std::move(*results_[item]);
    results_[item].reset();
    return result;
}

void OrderedFetch::release(std::size_t item, std::string&& buffer) {
    {
        MutexLock lock(mutex_);
        held_ -= costs_[item];
        // Clearing a string keeps its capacity in practice, which is what makes the buffer worth
        // reusing.
        if (spare_.size() < limits_.in_flight) {
            buffer.clear();
            spare_.push_back(std::move(buffer));
        }
    }
    wake_.notify_all();
}

void OrderedFetch::stop_from(std::size_t item) {
    {
        MutexLock lock(mutex_);
        // The minimum means the bound can move down but not up. If item 5 fails it becomes 6, and
        // if item 3 then fails it becomes 4; items before the failed one still run to their end.
        stop_from_ = std::min(stop_from_.load(), item);
    }
    wake_.notify_all();
}

// What the next item would count, in the buffer it would get.
std::uint64_t OrderedFetch::cost_of_next() const {
    return std::max<std::uint64_t>(sizes_[next_], spare_.empty() ? 0 : spare_.back().capacity());
}

// Whether a thread may go on: to start the next item, or to end when none is wanted.
bool OrderedFetch::may_start() const {
    // The first test also keeps cost_of_next() from reading past sizes_. With a bound of 64 MiB,
    // 40 held and a next item of 30, the thread waits, as 70 is too much; once nothing is held,
    // any size may start.
    return next_ >= stop_from_ || held_ == 0 || held_ + cost_of_next() <= limits_.held_bytes;
}

void OrderedFetch::work() {
    for (;;) {
        std::size_t item = 0;
        std::string body;
        {
            MutexLock lock(mutex_);
            while (!may_start()) lock.wait(wake_);
            if (next_ >= stop_from_) return;
            // Cost, claim and buffer are settled under one lock, so the spare buffer counted is
            // the one taken.
            const std::uint64_t cost = cost_of_next();
            item = next_++;
            costs_[item] = cost;
            held_ += cost;
            if (!spare_.empty()) {
                body = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        const std::function<bool()> keep_going = [this, item] { return item < stop_from_.load(); };
        auto st = fetch_(item, body, keep_going);
        if (!st) stop_from(item + 1);
        {
            MutexLock lock(mutex_);
            if (st) {
                results_[item] = std::move(body);
            } else {
                results_[item] = std::unexpected(std::move(st).error());
            }
        }
        // The reader and the fetching threads wait on the same condition variable, so waking just
        // one could miss the reader.
        wake_.notify_all();
    }
}

}  // namespace kestrum::transfer
