#pragma once
// Chunk lists: "chunks/{sha256}.json", the publisher's FastCDC cut of one file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/manifest.hpp"
#include "transfer/fastcdc.hpp"

namespace kestrum::transfer {

inline constexpr std::uint64_t kMaxChunkListBytes = 32 * 1024 * 1024;

// The publisher's sizes unless told otherwise, and so those of most lists. Chosen by bytes fetched
// for typical edits of a large file (bench/run_delta.sh, docs/benchmarks.md): the launcher's floor
// for min, cuts soon after it (mean about 95 KiB), and a low max so that an edit costs few
// neighbouring bytes. Larger averages fetch up to twice as much for the same edit; the chunk list
// stays about a quarter of a block-checksum control file.
inline constexpr ChunkerParams kDefaultChunker{64 * 1024, 64 * 1024, 256 * 1024};

// Written and read only as [length, "sha256"].
struct ChunkEntry {
    std::uint64_t length = 0;
    std::string sha256;
    static constexpr bool json_array_only = true;

    static constexpr auto json_fields() {
        return std::tuple{json::req("length", &ChunkEntry::length), json::req("sha256", &ChunkEntry::sha256)};
    }
};

struct ChunkList {
    std::uint32_t v = 1;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint32_t min = 0;
    std::uint32_t avg = 0;
    std::uint32_t max = 0;
    std::vector<ChunkEntry> chunks;

    static constexpr auto json_fields() {
        using L = ChunkList;
        return std::tuple{json::req("v", &L::v),     json::req("size", &L::size), json::req("sha256", &L::sha256),
                          json::req("min", &L::min), json::req("avg", &L::avg),   json::req("max", &L::max),
                          json::req("chunks", &L::chunks)};
    }
};

// Parses a chunk list; failure: "invalid chunk list", caused by the reader's message.
Result<ChunkList> parse_chunk_list(std::string_view text);
// The same for the list of a file of `file_size` bytes: a list with more objects and arrays than
// such a file can have chunks is refused before it is parsed, so that a hostile list costs no
// more memory than a small multiple of its own size.
Result<ChunkList> parse_chunk_list(std::string_view text, std::uint64_t file_size);

// Whether the list describes the manifest entry's file: version, size, digest, size bounds
// (65,536 <= min <= avg <= max <= 16,777,216), lengths adding up to size, every length 1..max and
// every digest 64 hexadecimal digits. Failure: "chunk list does not describe this file".
Status check_chunk_list(const ChunkList& list, const core::ManifestEntry& entry);

// Sizes the chunker accepts and the launcher accepts in a chunk list; the message says why not.
Status check_publishable_chunker_params(const ChunkerParams& p);

// The publisher's side: the chunk list document (compact JSON, keys in the order v, size, sha256,
// min, avg, max, chunks; chunks as [length, "sha256"] arrays with lower-case digests) of a file.
Result<std::string> make_chunk_list(const std::filesystem::path& file, const ChunkerParams& p);

}  // namespace kestrum::transfer
