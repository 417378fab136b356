#pragma once
#include <cstdint>
#include <ctime>

namespace kestrum::platform::linux_detail {

// A POSIX time as 100-nanosecond units since 1601-01-01 UTC, the unit the launcher reasons in.
inline std::uint64_t ticks_from_timespec(const struct timespec& ts) {
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
    if (ts.tv_sec < -kSecondsFrom1601To1970) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec + kSecondsFrom1601To1970) * 10'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace kestrum::platform::linux_detail
