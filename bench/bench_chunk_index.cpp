// Chunk-index throughput on a real file, driven by bench/run_chunk_index.sh.
//
//   bench_chunk_index generate FILE BYTES   writes BYTES of pseudo-random data
//   bench_chunk_index index FILE            build_chunk_index with the launcher's defaults
//   bench_chunk_index cut FILE              chunk_stream alone, with a sink that does nothing
//
// index and cut print the bytes processed and the chunk count; the script times the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "transfer/fastcdc.hpp"

namespace {

using namespace kestrum;

constexpr transfer::ChunkerParams kDefaults{65536, 65536, 262144};  // the publisher's defaults

// Fills the file with output of an xorshift64* generator started from a fixed seed, so the same
// BYTES gives the same data on each run and timings stay comparable. A count of 0 skips the loop
// and leaves the file empty.
Status generate(const platform::Path& path, std::uint64_t bytes) {
    KS_TRY_ASSIGN(platform::File out, platform::File::open(path, platform::File::Mode::Truncate));
    constexpr std::size_t kBlock = 4 * 1024 * 1024;
    const auto block = std::make_unique_for_overwrite<std::uint64_t[]>(kBlock / 8);
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t done = 0; done < bytes;) {
        for (std::size_t i = 0; i < kBlock / 8; ++i) {
            // The three xor-shift steps never turn a non-zero state into zero, which is why the
            // seed must not be 0: from there each word would be 0.
            s ^= s >> 12;
            s ^= s << 25;
            s ^= s >> 27;
            block[i] = s * 0x2545F4914F6CDD1DULL;
        }
        // The block is always refilled whole, but the last write is cut to what is left. For
        // 5000000 bytes the writes are 4194304 and then 805696.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes - done));
        KS_TRY(out.write_all(std::span(reinterpret_cast<const std::byte*>(block.get()), n)));
        done += n;
    }
    // Closing explicitly lets an error reported at close fail the run too.
    return out.close();
}

// Reads through the same chunker parameters as index(), but the sink only counts, so the time
// beyond this in an index run is the price of building the index.
Status cut_only(const platform::Path& path) {
    KS_TRY_ASSIGN(platform::File in, platform::File::open(path, platform::File::Mode::Read));
    std::uint64_t bytes = 0, chunks = 0;
    KS_TRY(transfer::chunk_stream(
        [&](std::span<std::uint8_t> out) { return in.read(std::as_writable_bytes(out)); }, kDefaults,
        [&](std::uint64_t, std::span<const std::uint8_t> chunk) -> Status {
            bytes += chunk.size();
            ++chunks;
            return {};
        }));
    std::printf("%llu bytes, %llu chunks\n", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(chunks));
    return {};
}

Status index(const platform::Path& path) {
    KS_TRY_ASSIGN(const transfer::ChunkIndex idx, transfer::build_chunk_index(path, kDefaults));
    std::uint64_t bytes = 0;
    // The index is keyed by digest, so repeated content counts once: two identical chunks of 65536
    // bytes add 65536 here, not 131072, and the total can be below the file size.
    for (const auto& [digest, chunk] : idx) bytes += chunk.length;
    std::printf("%llu bytes in distinct chunks, %zu chunks\n", static_cast<unsigned long long>(bytes), idx.size());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument argv[1] is null, which a string_view must not be built from; the empty mode
    // falls through to the usage text.
    const std::string_view mode = argc > 1 ? argv[1] : "";
    Status st;
    if (mode == "generate" && argc == 4) {
        st = generate(argv[2], std::strtoull(argv[3], nullptr, 10));
    } else if (mode == "index" && argc == 3) {
        st = index(argv[2]);
    } else if (mode == "cut" && argc == 3) {
        st = cut_only(argv[2]);
    } else {
        std::fprintf(stderr, "usage: %s generate FILE BYTES | index FILE | cut FILE\n", argv[0]);
        return 2;
    }
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().chain().c_str());
        return 1;
    }
    return 0;
}
