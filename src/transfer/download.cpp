#include "transfer/download.hpp"

#include <optional>

#include "platform/system.hpp"
#include "transfer/download_scheduler.hpp"
#include "transfer/transfer_loop.hpp"

namespace kestrum::transfer {

Status download_files(const DownloadContext& ctx, std::span<const core::ManifestEntry* const> entries,
                      std::size_t concurrency, core::ProgressReporter& reporter,
                      const std::function<void(std::size_t)>& on_downloaded) {
    if (entries.empty()) return {};
    const DownloadTuning tuning = ctx.tuning.value_or(derive_download_tuning(platform::usable_cores(), concurrency));
    // A waiting thread for every file alive, so that none waits for another's pause or rebuild,
    // and one for the early flush.
    KS_TRY_ASSIGN(const auto loop, TransferLoop::create(ctx.client, tuning.disk_workers,
                                                        DownloadScheduler::alive_limit(concurrency) + 1));
    KS_TRY_ASSIGN(auto urls, FileUrls::create(ctx.files_url));
    // Opened here rather than by the first file on the loop; a failure is that file's to report.
    (void)ctx.dirs->parts(ctx.parts_dir);
    // What earlier sessions left, listed once; when it cannot be listed, every file looks for itself.
    std::optional<PartsLeft> left;
    if (auto listed = platform::list_directory(ctx.parts_dir)) {
        left.emplace();
        for (auto& e : *listed) left->insert(std::move(e.name));
    } else if (listed.error().kind() == ErrorKind::NotFound) {
        left.emplace();
    }
    DownloadRun run{ctx, *loop, std::move(urls), left ? &*left : nullptr, tuning};
    DownloadScheduler scheduler(run, entries, concurrency, reporter, on_downloaded);
    return scheduler.run();
}

Status download_file(const DownloadContext& ctx, const core::ManifestEntry& entry, core::ProgressReporter& reporter) {
    const core::ManifestEntry* one[] = {&entry};
    return download_files(ctx, one, 1, reporter, nullptr);
}

}  // namespace kestrum::transfer
