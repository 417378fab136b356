#pragma once
// The chunked delta update of a large file: rebuilt from the chunks of its old local copy, with
// Range requests for the rest.
#include <atomic>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/manifest.hpp"
#include "core/progress.hpp"
#include "transfer/download.hpp"
#include "transfer/fastcdc.hpp"
#include "transfer/http.hpp"
#include "transfer/patch_tree.hpp"

namespace kestrum::transfer {

enum class ChunkedOutcome {
    Rebuilt,   // the partial file holds the wanted file, verified
    Declined,  // the old copy shares too little with the wanted file: nothing was written
};

// Sends the chunked update's requests (its Range runs, and its chunk list when it fetches that
// itself), from the update's own threads, never from a transfer loop's.
class RangeSender {
public:
    virtual ~RangeSender() = default;
    // Sends GET as HttpClient::get does and waits for its end. `sent`, when set, is called once
    // the request is on its way, before the wait: requests from several threads then go out in
    // an order the caller keeps.
    virtual TransferOutcome get(const std::string& url, const std::vector<std::string>& headers,
                                const ResponseHandler& handler, const std::function<void()>& sent) = 0;
};

// A look at a large old copy (see sample_chunks) taken before its chunk list has come.
struct OldCopySample {
    ChunkerParams params;
    std::uint64_t file_size = 0;
    Result<std::vector<IndexedChunk>> chunks;
};

// The sample of the entry's old copy, of `file_size` bytes, that chunked_update takes with these
// sizes; nothing when the copy is small enough to be read whole.
std::optional<OldCopySample> sample_old_copy(const DownloadContext& ctx, const core::ManifestEntry& entry,
                                             const ChunkerParams& params, std::uint64_t file_size);

// Rebuilds the wanted file in the partial file from the local copy's chunks and Range requests
// for the rest, each failed request tried again like a download. Adds what it produces to
// `attempt_bytes` and the reporter's byte count. On failure the partial file holds the wanted
// file's first bytes, verified chunk by chunk, for a whole-file download to go on from.
// `list` is the chunk list when the caller has already fetched it (see chunk_list_fetch);
// otherwise it is fetched here, once a local copy is found. `sample` is used when it was taken
// with the list's sizes from a copy of the same size; otherwise the sample is taken here. The
// requests go through `sender` (a download's transfer loop); without one, through the context's
// blocking client.
Result<ChunkedOutcome> chunked_update(const DownloadContext& ctx, const core::ManifestEntry& entry,
                                      const std::filesystem::path& partial, std::atomic<std::uint64_t>& attempt_bytes,
                                      core::ProgressReporter& reporter,
                                      std::optional<Result<Document>> list = std::nullopt,
                                      std::optional<OldCopySample> sample = std::nullopt,
                                      RangeSender* sender = nullptr);

// The GET of an entry's chunk list, for a caller that sends it itself.
Result<std::unique_ptr<DocumentFetch>> chunk_list_fetch(const DownloadContext& ctx, const core::ManifestEntry& entry);

}  // namespace kestrum::transfer
