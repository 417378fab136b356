#include "transfer/download.hpp"

#include <algorithm>
#include <optional>

#include "platform/system.hpp"
#include "transfer/download_scheduler.hpp"
#include "transfer/transfer_loop.hpp"

namespace kestrum::transfer {

Status download_files(const DownloadContext& ctx, std::span<const core::ManifestEntry* const> entries,
                      std::size_t concurrency, core::ProgressReporter& reporter,
                      const std::function<void(std::size_t)>& on_downloaded) {
    if (entries.empty()) return {};
    const std::size_t alive_limit = DownloadScheduler::alive_limit(concurrency);
    // A waiting thread for every file alive, so that none waits for another's pause or rebuild;
    // the short disk work goes to no more workers than there are cores to run them. On two cores,
    // a worker for every file alive spent a tenth of a real-shaped tree's install in waking them,
    // and one worker alone could not keep up with 256 KiB files.
    const unsigned cores = platform::usable_cores();
    std::size_t disk_workers = ctx.disk_workers;
    if (disk_workers == 0) disk_workers = std::clamp<std::size_t>(cores, 1, alive_limit);
    KS_TRY_ASSIGN(const auto loop, TransferLoop::create(ctx.client, disk_workers, alive_limit));
    KS_TRY_ASSIGN(auto urls, FileUrls::create(ctx.files_url));
    // What earlier sessions left, listed once; when it cannot be listed, every file looks for itself.
    std::optional<PartsLeft> left;
    if (auto listed = platform::list_directory(ctx.parts_dir)) {
        left.emplace();
        for (auto& e : *listed) left->insert(std::move(e.name));
    } else if (listed.error().kind() == ErrorKind::NotFound) {
        left.emplace();
    }
    // On two cores a worker runs only on the core of the transfers or of the server's answers:
    // for a small file, waking it and being woken in turn cost more than the disk work itself.
    const std::uint64_t on_loop_max = ctx.disk_work_on_loop_max.value_or(cores <= 2 ? 64 * 1024 : 0);
    DownloadRun run{ctx, *loop, std::move(urls), left ? &*left : nullptr, on_loop_max};
    DownloadScheduler scheduler(run, entries, concurrency, reporter, on_downloaded);
    return scheduler.run();
}

Status download_file(const DownloadContext& ctx, const core::ManifestEntry& entry, core::ProgressReporter& reporter) {
    const core::ManifestEntry* one[] = {&entry};
    return download_files(ctx, one, 1, reporter, nullptr);
}

}  // namespace kestrum::transfer
