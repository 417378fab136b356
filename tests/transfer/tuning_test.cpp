#include "transfer/tuning.hpp"

#include <gtest/gtest.h>

namespace kestrum::transfer {
namespace {

TEST(DownloadTuning, DerivedFromTheUsableCoresAndTheFilesAlive) {
    struct Row {
        unsigned cores;
        std::size_t concurrency;
        std::size_t disk_workers;
        std::uint64_t on_loop_max;
    };
    const Row rows[] = {
        {0, 4, 1, 64 * 1024},   // an affinity that could not be read counts as one core
        {1, 4, 1, 64 * 1024},
        {2, 4, 2, 64 * 1024},   // two cores: small files finished on the loop
        {3, 4, 3, 0},
        {15, 4, 8, 0},          // never more workers than files alive (twice the transfers)
        {15, 1, 2, 0},
        {15, 0, 2, 0},          // a bound of 0 is taken as 1
        {64, 16, 32, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.cores) + " cores, " + std::to_string(r.concurrency) + " on the wire");
        const DownloadTuning t = derive_download_tuning(r.cores, r.concurrency);
        EXPECT_EQ(t.disk_workers, r.disk_workers);
        EXPECT_EQ(t.disk_work_on_loop_max, r.on_loop_max);
        EXPECT_EQ(t.early_writeback_min, 256U * 1024);
        EXPECT_EQ(t.flush_step, 32U * 1024 * 1024);
    }
}

}  // namespace
}  // namespace kestrum::transfer
