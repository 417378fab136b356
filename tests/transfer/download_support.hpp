#pragma once
// A download context against the test patch server, with recorded pauses and progress events.
#include <gtest/gtest.h>

#include <mutex>

#include "common/sha256.hpp"
#include "support/captured_log.hpp"
#include "support/patch_server.hpp"
#include "support/random.hpp"
#include "support/temp_dir.hpp"
#include "transfer/download.hpp"

namespace kestrum::test {

class DownloadFixture : public ::testing::Test {
protected:
    DownloadFixture() {
        std::filesystem::create_directories(ctx.client_dir);
        reset_reporter();
    }

    transfer::DownloadContext make_context() {
        return transfer::DownloadContext{
            .client = test::loopback_client(),
            .files_url = *Url::parse(server.url("/files/")),
            .chunks_url = *Url::parse(server.url("/chunks/")),
            .client_dir = root / "game",
            .log = log,
            .staging_dir = root / ".patcher/staging",
            .parts_dir = root / ".patcher/parts",
            .download_retries = 3,
            .chunked_min_bytes = 16 * 1024 * 1024,
            // The chunked update's Range requests pause on their own threads.
            .sleep =
                [this](std::chrono::milliseconds d) {
                    std::lock_guard lock(pauses_mutex);
                    pauses.push_back(d);
                },
        };
    }

    void reset_reporter() {
        events.clear();
        reporter = core::ProgressReporter::create([this](const core::PatchProgress& p) { events.push_back(p); },
                                                     1ULL << 40, 100);
    }

    // Runs one download with a fresh reporter; keeps the error chain in last_error.
    bool download(const core::ManifestEntry& e) {
        reset_reporter();
        pauses.clear();
        server.clear_requests();
        ctx.dirs = std::make_shared<transfer::DownloadDirs>();  // as a new session opens them
        auto st = transfer::download_file(ctx, e, *reporter);
        last_error = st ? "" : st.error().chain();
        return st.has_value();
    }

    static core::ManifestEntry entry(const std::string& name, const std::string& content) {
        return core::ManifestEntry{name, sha256_hex(content), content.size(), *core::validate_relative_path(name)};
    }

    // Deterministic bytes; a different seed gives different content of the same size.
    static std::string pattern(std::size_t n, std::uint64_t seed = 1) { return pseudo_random_text(seed, n); }

    void write_partial(const core::ManifestEntry& e, const std::string& content) {
        write_file(transfer::partial_file_path(ctx, e), content);
    }

    std::string read_log() const { return log.text(); }

    PatchServer server;
    TempDir root;
    CapturedLog log;
    std::mutex pauses_mutex;
    std::vector<std::chrono::milliseconds> pauses;
    transfer::DownloadContext ctx = make_context();
    std::vector<core::PatchProgress> events;
    std::shared_ptr<core::ProgressReporter> reporter;
    std::string last_error;
};

}  // namespace kestrum::test
