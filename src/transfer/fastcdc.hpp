#pragma once
// FastCDC 2020 (normalization level 1), the content-defined chunker shared with the publisher's
// chunk-list tool: both must cut every file at exactly the same places.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"

namespace kestrum::transfer {

// The gear table (256 values) and the mask table (indices 0 to 25).
extern const std::array<std::uint64_t, 256> kGearTable;
extern const std::array<std::uint64_t, 26> kMaskTable;

struct ChunkerParams {
    std::uint32_t min = 0;
    std::uint32_t avg = 0;
    std::uint32_t max = 0;
    friend bool operator==(const ChunkerParams&, const ChunkerParams&) = default;
};

struct ChunkerMasks {
    std::uint64_t small = 0, small_ls = 0;  // mask_s and mask_s shifted left by one
    std::uint64_t large = 0, large_ls = 0;  // mask_l and mask_l shifted left by one
};

// The chunker's own bounds: min 64..1,048,576, avg 256..4,194,304, max 1,024..16,777,216.
Status check_chunker_params(const ChunkerParams& p);

// Masks for an average size: bits = log2(avg) rounded to nearest (halves away from zero).
ChunkerMasks chunker_masks(std::uint32_t avg);

// Length of the next chunk of `data` (at most `max` bytes from the current position).
std::size_t cut_point(std::span<const std::uint8_t> data, const ChunkerParams& p, const ChunkerMasks& m);

// Reads into the buffer; returns the bytes read, 0 at the end.
using ByteReader = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
// Receives each chunk in order: its offset in the stream and its bytes.
using ChunkSink = std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> chunk)>;

// Cuts a whole stream into chunks. Parameters outside the chunker's bounds are an error; a read
// error is returned as the reader's error.
Status chunk_stream(const ByteReader& read, const ChunkerParams& p, const ChunkSink& sink);

// Where a chunk's content first occurs in the local file.
struct IndexedChunk {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
// By the chunk's SHA-256 as 64 lower-case hexadecimal digits.
using ChunkIndex = std::unordered_map<std::string, IndexedChunk>;

// Cuts a local file and indexes its chunks by digest, keeping each digest's first occurrence.
// Refused parameters fail with the chunker's message; a read error while chunking fails with
// "cannot chunk local file: " and a description of the error; opening is the system's error.
// With `lengths`, only chunks of one of those lengths are hashed and indexed: a chunk of any other
// length can match none of the wanted ones, and hashing is most of the work.
Result<ChunkIndex> build_chunk_index(const std::filesystem::path& file, const ChunkerParams& p,
                                     const std::unordered_set<std::uint64_t>* lengths = nullptr);

// A quick look at an old copy before reading all of it: `windows` stretches of `window` bytes
// spread evenly over the file are cut into chunks, each from the first cut inside it (the chunk it
// begins in is not the file's); the whole chunks found are returned. Cuts are decided by the bytes
// just before them and the distance from the previous cut, so a stretch's cuts fall in step with
// the whole file's within a chunk or two. A shared stretch longer than the distance between
// windows plus a window always holds a whole window.
Result<std::vector<IndexedChunk>> sample_chunks(const std::filesystem::path& file, std::uint64_t file_size,
                                                const ChunkerParams& p, std::size_t windows, std::size_t window);

// Whether one of the file's `chunks` has a wanted length and a wanted digest (64 lower-case
// hexadecimal digits). Only chunks of a wanted length are read and hashed, up to the first match.
Result<bool> holds_wanted_chunk(const std::filesystem::path& file, std::span<const IndexedChunk> chunks,
                                const std::unordered_set<std::uint64_t>& lengths,
                                const std::unordered_set<std::string>& digests);

}  // namespace kestrum::transfer
