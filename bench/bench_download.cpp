// Downloads one file with the launcher's downloader (streamed to a partial file, hashed on the way,
// flushed, staged) and prints the seconds it took, for comparison with curl on the same URL.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/log.hpp"
#include "transfer/download.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s BASE_URL NAME SIZE SHA256 WORK_DIR\n", argv[0]);
        return 2;
    }
    using namespace kestrum;
    const std::string base = argv[1];
    const std::string name = argv[2];
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const std::filesystem::path work = argv[5];

    transfer::HttpClientOptions o;
    // Lets BASE_URL be a plain http address.
    o.allow_insecure_http = true;
    o.user_agent = "bench/1";
    auto client = transfer::HttpClient::create(o);
    auto base_url = Url::parse(base);
    auto path = core::validate_relative_path(name);
    // All three results are dereferenced below, so each must hold a value before the context is
    // built.
    if (!client || !base_url || !path) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    config::PatcherLog log(work);
    // Both URLs can be the same base because the threshold for chunked downloads is the largest
    // 64-bit value, which no real file size reaches.
    transfer::DownloadContext ctx{.client = *client,
                                  .files_url = *base_url,
                                  .chunks_url = *base_url,
                                  .client_dir = work / "client",
                                  .log = log,
                                  .staging_dir = work / "staging",
                                  .parts_dir = work / "parts",
                                  .download_retries = 1,
                                  .chunked_min_bytes = ~0ULL,  // a whole-file download
                                  .sleep = transfer::real_sleeper()};
    // The expected size and digest come from the command line in place of a manifest, so they have
    // to describe the file being served.
    const core::ManifestEntry entry{name, argv[4], size, *path};
    auto reporter = core::ProgressReporter::create({}, size, 1);

    // Only download_file is timed: the client, the parsed URL, the log and the reporter exist
    // before the clock starts. The steady clock keeps wall-clock adjustments out of the result,
    // and it is read again before the status is looked at.
    const auto start = std::chrono::steady_clock::now();
    auto st = transfer::download_file(ctx, entry, *reporter);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
        std::fprintf(stderr, "download failed: %s\n", st.error().chain().c_str());
        return 1;
    }
    // Standard output gets nothing from main but this number, and only on success; its error
    // messages go to standard error, so a calling script can read the seconds directly.
    std::printf("%.6f\n", seconds);
    return 0;
}
