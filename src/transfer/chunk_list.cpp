/*
 * Makes, reads and judges the chunk list of one file. A list is made in a single pass: the
 * chunker's pieces are hashed one by one and as a whole while their lengths are added up. On the
 * reading side, parsing settles only the JSON form, and check_chunk_list must then tie the result
 * to a manifest entry before its lengths and digests are relied on. Both sides apply
 * list_params_ok, so a list is made only with sizes the reader accepts.
 */
#include "transfer/chunk_list.hpp"

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "platform/fs.hpp"
#include "common/path_text.hpp"

namespace kestrum::transfer {

namespace {

// The launcher's bounds for a published list, narrower than the chunker's own.
constexpr std::uint32_t kListMinLow = 64 * 1024;
constexpr std::uint32_t kListMaxHigh = 16 * 1024 * 1024;

bool list_params_ok(std::uint32_t min, std::uint32_t avg, std::uint32_t max) {
    return min >= kListMinLow && min <= avg && avg <= max && max <= kListMaxHigh;
}

bool chunks_ok(const ChunkList& list) {
    std::uint64_t total = 0;
    for (const ChunkEntry& c : list.chunks) {
        if (c.length == 0 || c.length > list.max) return false;
        // Total never exceeds list.size here, so the subtraction cannot wrap: with size 100 and
        // total 90, a length of 20 is refused because only 10 remain.
        if (c.length > list.size - total) return false;
        total += c.length;
        if (!is_sha256_hex(c.sha256)) return false;
    }
    // A list without chunks passes only for a size of 0.
    return total == list.size;
}

}  // namespace

Result<ChunkList> parse_chunk_list(std::string_view text) {
    auto list = json::from_json<ChunkList>(text, "chunk list");
    if (!list) return fail("invalid chunk list", std::move(list).error());
    return list;
}

Result<ChunkList> parse_chunk_list(std::string_view text, std::uint64_t file_size) {
    // Every chunk but the last is at least the smallest `min` the launcher accepts; the list
    // itself and its chunk array add two more containers.
    const std::uint64_t max_containers = file_size / kListMinLow + 1 + 2;
    std::uint64_t containers = 0;
    // For 200,000 bytes the limit is 3 + 1 + 2 = 6: four chunks, the list and its array.
    for (const char c : text) containers += (c == '[') | (c == '{');
    if (containers > max_containers) {
        return fail("invalid chunk list", Error("more entries than a file of " + std::to_string(file_size) +
                                                " bytes can have"));
    }
    return parse_chunk_list(text);
}

Status check_chunk_list(const ChunkList& list, const core::ManifestEntry& entry) {
    // The sizes are judged before the chunks, because chunks_ok takes list.max as its limit for
    // each length.
    const bool ok = list.v == 1 && list.size == entry.size && digests_equal(list.sha256, entry.hash) &&
                    list_params_ok(list.min, list.avg, list.max) && chunks_ok(list);
    if (!ok) return fail("chunk list does not describe this file");
    return {};
}

Status check_publishable_chunker_params(const ChunkerParams& p) {
    KS_TRY(check_chunker_params(p));
    // A list the launcher would refuse is useless to publish.
    if (!list_params_ok(p.min, p.avg, p.max)) {
        return fail("chunk list parameters min " + std::to_string(p.min) + ", avg " + std::to_string(p.avg) +
                    ", max " + std::to_string(p.max) + " are refused by the launcher (it needs 65536 <= min <= avg " +
                    "<= max <= 16777216)");
    }
    return {};
}

Result<std::string> make_chunk_list(const std::filesystem::path& file, const ChunkerParams& p) {
    KS_TRY(check_publishable_chunker_params(p));
    auto in = platform::File::open(file, platform::File::Mode::Read);
    if (!in) return fail("cannot open " + path_to_utf8(file), std::move(in).error());

    ChunkList list;
    list.min = p.min;
    list.avg = p.avg;
    list.max = p.max;
    Sha256 whole, chunk_hasher;
    const ByteReader reader = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
        auto n = in->read(std::as_writable_bytes(out));
        if (!n) return fail("cannot read " + path_to_utf8(file), std::move(n).error());
        return *n;
    };
    // Size and digests come from the same bytes as they are read, not from the file system. The
    // whole-file hash needs the chunks in file order, and reusing chunk_hasher relies on
    // finish_hex leaving it ready for the next chunk.
    const ChunkSink sink = [&](std::uint64_t, std::span<const std::uint8_t> chunk) -> Status {
        whole.update(chunk);
        chunk_hasher.update(chunk);
        list.chunks.push_back(ChunkEntry{chunk.size(), chunk_hasher.finish_hex()});
        list.size += chunk.size();
        return {};
    };
    KS_TRY(chunk_stream(reader, p, sink));
    list.sha256 = whole.finish_hex();
    return json::to_json(list);
}

}  // namespace kestrum::transfer
