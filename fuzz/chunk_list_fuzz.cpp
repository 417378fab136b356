// Chunk lists: an optional first line with the file's size in decimal, then the list (without it
// the largest size is assumed). An accepted list describes the file: its lengths add up to the
// size, each within 1..max; a parsed list is written and read back the same; the container bound
// holds before parsing.
#include <limits>
#include <string>

#include "common/sha256.hpp"
#include "fuzz_support.hpp"
#include "transfer/chunk_list.hpp"

namespace {

using namespace kestrum;

constexpr std::string_view kSomeDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Consumes a leading "DIGITS\n"; nullopt when the input does not start so.
std::optional<std::uint64_t> take_size_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    if (end == 0 || end == std::string_view::npos || end > 20) return std::nullopt;
    json::u128 v = 0;
    for (const char c : text.substr(0, end)) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    text.remove_prefix(end + 1);
    return static_cast<std::uint64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    const std::uint64_t file_size = take_size_line(text).value_or(std::numeric_limits<std::uint64_t>::max());

    const auto list = transfer::parse_chunk_list(text, file_size);
    if (!list) {
        FUZZ_CHECK(list.error().message() == "invalid chunk list", list.error().chain());
        return 0;
    }
    std::size_t containers = 0;
    for (const char c : text) containers += (c == '[') | (c == '{');
    FUZZ_CHECK(containers <= file_size / (64 * 1024) + 3, "more containers than the file can have chunks");

    const std::string written = json::to_json(*list);
    const auto again = transfer::parse_chunk_list(written);
    FUZZ_CHECK(again && json::to_json(*again) == written, written);

    // Judged against an entry of this size whose digest is the list's own when that is one (a
    // manifest's always is), so that the chunks themselves are what decides.
    core::ManifestEntry entry;
    entry.size = file_size;
    entry.hash = is_sha256_hex(list->sha256) ? std::string_view(list->sha256) : std::string_view(kSomeDigest);
    entry.name = "file.bin";
    entry.path = *core::validate_relative_path("file.bin");
    if (!transfer::check_chunk_list(*list, entry)) return 0;

    FUZZ_CHECK(list->v == 1 && list->size == file_size && is_sha256_hex(list->sha256), written);
    FUZZ_CHECK(64 * 1024 <= list->min && list->min <= list->avg && list->avg <= list->max &&
                   list->max <= 16 * 1024 * 1024,
               written);
    json::u128 sum = 0;
    for (const auto& c : list->chunks) {
        FUZZ_CHECK(c.length >= 1 && c.length <= list->max && is_sha256_hex(c.sha256), written);
        sum += c.length;
    }
    FUZZ_CHECK(sum == file_size, "chunk lengths do not add up to the file size");
    return 0;
}
