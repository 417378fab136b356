/*
 * Fits the disk settings to the machine: two cores give a loop limit of 65536 bytes, three give 0.
 */
#include "transfer/tuning.hpp"

#include <algorithm>

#include "transfer/download_scheduler.hpp"

namespace kestrum::transfer {

DownloadTuning derive_download_tuning(unsigned usable_cores, std::size_t concurrency) {
    DownloadTuning t;
    // Zero cores still give one worker.
    t.disk_workers = std::clamp<std::size_t>(usable_cores, 1, DownloadScheduler::alive_limit(concurrency));
    t.disk_work_on_loop_max = usable_cores <= 2 ? 64 * 1024 : 0;
    return t;
}

}  // namespace kestrum::transfer
