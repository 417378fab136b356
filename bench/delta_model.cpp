// The delta benchmark's offline model: the launcher's chunker and local index at any sizes the
// chunker itself accepts, also those the publisher refuses. run_delta.sh compiles it against the
// build's libraries.
// delta_model OLD MIN AVG MAX NEW LIST [NEW LIST ...]: for each NEW, writes its chunk list to LIST
// and prints "chunks bytes-to-fetch range-requests" as the chunked update would see them against OLD.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "platform/fs.hpp"
#include "transfer/fastcdc.hpp"

using namespace kestrum;

int main(int argc, char** argv) {
    if (argc < 7 || (argc - 5) % 2 != 0) return 2;
    const transfer::ChunkerParams p{static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                    static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                                    static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))};
    auto index = transfer::build_chunk_index(argv[1], p);
    if (!index) {
        std::fprintf(stderr, "%s\n", index.error().chain().c_str());
        return 1;
    }
    constexpr std::uint64_t kMaxRun = 32 * 1024 * 1024;
    for (int a = 5; a < argc; a += 2) {
        auto in = platform::File::open(argv[a], platform::File::Mode::Read);
        if (!in) return 1;
        std::vector<std::pair<std::uint64_t, std::string>> chunks;
        Sha256 whole, part;
        std::uint64_t size = 0;
        auto st = transfer::chunk_stream(
            [&](std::span<std::uint8_t> out) { return in->read(std::as_writable_bytes(out)); }, p,
            [&](std::uint64_t, std::span<const std::uint8_t> c) -> Status {
                whole.update(c);
                part.update(c);
                chunks.emplace_back(c.size(), part.finish_hex());
                size += c.size();
                return {};
            });
        if (!st) return 1;
        std::uint64_t fetch = 0, requests = 0, run = 0;
        bool open = false;
        for (const auto& [length, digest] : chunks) {
            const auto it = index->find(digest);
            if (it != index->end() && it->second.length == length) {
                open = false;
                continue;
            }
            if (open && run + length <= kMaxRun) {
                run += length;
            } else {
                ++requests;
                run = length;
                open = true;
            }
            fetch += length;
        }
        std::string doc = "{\"v\":1,\"size\":" + std::to_string(size) + ",\"sha256\":\"" + whole.finish_hex() +
                          "\",\"min\":" + argv[2] + ",\"avg\":" + argv[3] + ",\"max\":" + argv[4] + ",\"chunks\":[";
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            doc += (i ? ",[" : "[") + std::to_string(chunks[i].first) + ",\"" + chunks[i].second + "\"]";
        }
        doc += "]}";
        std::FILE* f = std::fopen(argv[a + 1], "wb");
        if (!f || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size() || std::fclose(f) != 0) return 1;
        std::printf("%zu %llu %llu\n", chunks.size(), static_cast<unsigned long long>(fetch),
                    static_cast<unsigned long long>(requests));
    }
    return 0;
}
