#pragma once
// Runs a list of jobs with a bounded number in flight: each job is started in list order as soon
// as a slot is free, every job started runs to its end, and the first failure in order of
// completion is the result.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace kestrum::patcher {

inline Status run_bounded(std::size_t count, std::size_t limit, const std::function<Status(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<Error> first;
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            auto st = job(i);
            if (!st) {
                std::lock_guard lock(mutex);
                if (!first) first = std::move(st).error();
            }
        }
    };
    const std::size_t threads = std::min(count, std::max<std::size_t>(limit, 1));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace kestrum::patcher
