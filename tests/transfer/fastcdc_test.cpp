/*
 * Checks the content-defined chunker from its lookup tables up to the functions that work on
 * files. The table and parameter tests come first because the later ones take kGearTable and
 * chunker_masks as given: literal_cut recomputes cuts from them and cut_point must agree. That
 * result in turn gives the expected chunks for chunk_stream, which pulls bytes from a reader and
 * hands chunks to a sink. The last tests write temporary files and look chunks up by SHA-256
 * digest. Inputs come from seeded generators or constant bytes, so a failing case can be repeated
 * exactly.
 */
#include "transfer/fastcdc.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "platform/error.hpp"
#include "support/random.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The input generator of the vectors.
Bytes generate(std::uint64_t seed, std::size_t size) { return test::pseudo_random(seed, size); }

std::string sha256_of(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

// Serves `data` in pieces whose sizes cycle through `pattern` (0 = as much as asked for).
ByteReader memory_reader(const Bytes& data, std::vector<std::size_t> pattern = {0}) {
    return [&data, pattern, pos = std::size_t{0}, turn = std::size_t{0}](std::span<std::uint8_t> out) mutable
           -> Result<std::size_t> {
        const std::size_t want = pattern[turn++ % pattern.size()];
        // The smallest of three limits wins, so a read neither overruns the caller's buffer nor
        // the data. With 5 bytes of data, a 10-byte buffer and the pattern {1, 7}, the calls
        // return 1, then 4, then 0, and that 0 marks the end of input.
        const std::size_t n = std::min({want == 0 ? out.size() : want, out.size(), data.size() - pos});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
        pos += n;
        return n;
    };
}

// One chunk as the vectors record it and as the tests collect it. Member order matters, because
// the tests fill it by position as {offset, length, digest}. Equality compares all three members,
// so chunks of equal size at the same place still differ if their bytes do.
struct Cut {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string sha256;
    static constexpr bool json_array_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::req("offset", &Cut::offset), json::req("length", &Cut::length),
                          json::req("sha256", &Cut::sha256)};
    }
    bool operator==(const Cut&) const = default;
};

// Runs the whole stream and returns its chunks in the order the sink received them. Each chunk is
// hashed inside the callback, so the result holds only numbers and text and never refers to the
// bytes of the span after the callback returns.
Result<std::vector<Cut>> cuts_of(const ByteReader& reader, const ChunkerParams& p) {
    std::vector<Cut> out;
    KS_TRY(chunk_stream(reader, p, [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) -> Status {
        out.push_back({offset, chunk.size(), sha256_of(chunk)});
        return {};
    }));
    return out;
}

// ---- tables ----------------------------------------------------------------------------------

TEST(FastCdcTables, GearTableIsThePublishedOne) {
    std::istringstream text(test::read_file(test::test_data("fastcdc/gear-table.txt")));
    std::vector<std::uint64_t> published;
    for (std::string line; std::getline(text, line);) {
        if (line.empty() || line[0] == '#') continue;
        published.push_back(std::stoull(line, nullptr, 16));
    }
    // This has to stop the test on a wrong count, because the std::equal call below takes no end
    // for the second range and would read past kGearTable if the file held more entries.
    ASSERT_EQ(published.size(), 256u);
    EXPECT_TRUE(std::equal(published.begin(), published.end(), kGearTable.begin()));

    // The entries are laid out byte by byte, lowest byte first, so the digest of these 2048 bytes
    // is the same on hosts of either byte order.
    Bytes le;
    for (std::uint64_t v : kGearTable) {
        for (int b = 0; b < 8; ++b) le.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    EXPECT_EQ(sha256_of(le), "91a3061015ae351cd3701852712bcd6aa4a1ce26c8a231d3969432b00f028f88");

    // The independent construction: the first 8 bytes, big-endian, of MD5 of 64 bytes of value i.
    for (int i : {0, 1, 0x7f, 0xab, 0xff}) {
        const Bytes input(64, static_cast<std::uint8_t>(i));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr), 1);
        std::uint64_t expected = 0;
        // Shifting before adding leaves md[0] in the top byte and md[7] in the lowest, which is
        // the big-endian reading on any host.
        for (int b = 0; b < 8; ++b) expected = (expected << 8) | md[b];
        EXPECT_EQ(kGearTable[static_cast<std::size_t>(i)], expected) << "index " << i;
    }
}

TEST(FastCdcTables, MaskForIndexHasThatManyBits) {
    for (std::size_t i = 0; i < kMaskTable.size(); ++i) {
        // A zero mask would match any hash and cut at once. The permitted averages stay clear of
        // indices 0 to 4: the smallest, 256, rounds to 8 bits and uses indices 9 and 7.
        EXPECT_EQ(std::popcount(kMaskTable[i]), i < 5 ? 0 : static_cast<int>(i)) << "index " << i;
    }
}

TEST(FastCdcParams, MasksFollowRoundedLog2OfAvg) {
    // floor(2^k * sqrt 2) rounds down to k, the next integer up to k + 1.
    struct Case {
        std::uint32_t avg;
        int bits;
    };
    const Case cases[] = {
        {256, 8},      {362, 8},      {363, 9},       {512, 9},       {46340, 15},    {46341, 16},
        {65536, 16},   {92681, 16},   {92682, 17},    {262144, 18},   {370727, 18},   {370728, 19},
        {1048575, 20}, {2965820, 21}, {2965821, 22},  {4194304, 22},
    };
    for (const Case& c : cases) {
        // Checks the row itself before the code under test, so that a mistyped case is not
        // reported as a wrong mask.
        ASSERT_EQ(std::lround(std::log2(static_cast<double>(c.avg))), c.bits) << "bad case " << c.avg;
        const ChunkerMasks m = chunker_masks(c.avg);
        // The small mask has one bit more than the rounded logarithm and the large one has one bit
        // fewer. For avg 363, which gives 9 bits, these are entries 10 and 8. More bits make a
        // match rarer, which holds back cuts before the average; fewer bits make one likelier
        // after it.
        EXPECT_EQ(m.small, kMaskTable[static_cast<std::size_t>(c.bits + 1)]) << "avg " << c.avg;
        EXPECT_EQ(m.large, kMaskTable[static_cast<std::size_t>(c.bits - 1)]) << "avg " << c.avg;
        EXPECT_EQ(m.small_ls, m.small << 1);
        EXPECT_EQ(m.large_ls, m.large << 1);
    }
}

TEST(FastCdcParams, BoundsAreInclusive) {
    struct Case {
        ChunkerParams p;
        const char* bad;  // the parameter the message must name, or null
    };
    // The first two rows sit exactly on the lower and upper limits and must pass. Each later row
    // puts one parameter a single step outside its own range. In the row with min 1048577 that
    // value also exceeds avg and max, yet the message must still name min.
    const Case cases[] = {
        {{64, 256, 1024}, nullptr},
        {{1048576, 4194304, 16777216}, nullptr},
        {{63, 256, 1024}, "min"},
        {{1048577, 262144, 1048576}, "min"},
        {{65536, 255, 1048576}, "avg"},
        {{65536, 4194305, 16777216}, "avg"},
        {{65536, 262144, 1023}, "max"},
        {{65536, 262144, 16777217}, "max"},
    };
    for (const Case& c : cases) {
        const Status st = check_chunker_params(c.p);
        const std::string label =
            std::to_string(c.p.min) + "/" + std::to_string(c.p.avg) + "/" + std::to_string(c.p.max);
        if (c.bad == nullptr) {
            EXPECT_TRUE(st) << label << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << label;
            EXPECT_NE(st.error().message().find(std::string("parameter ") + c.bad), std::string::npos)
                << label << ": " << st.error().message();
        }
    }
}

// ---- the shared vectors ----------------------------------------------------------------------

struct VectorInsert {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint8_t byte = 0;
    static constexpr auto json_fields() {
        return std::tuple{json::req("offset", &VectorInsert::offset), json::req("length", &VectorInsert::length),
                          json::req("byte", &VectorInsert::byte)};
    }
};

// A recipe for an input together with the cuts expected from it. The input is rebuilt from the
// seed, size and optional insertion, and `input_sha256` covers the result after the insertion.
struct VectorCase {
    std::string name;
    std::uint64_t seed = 0;
    std::uint64_t size = 0;
    std::optional<VectorInsert> insert;
    std::uint32_t min = 0, avg = 0, max = 0;
    std::string input_sha256;
    std::vector<Cut> chunks;
    static constexpr auto json_fields() {
        using V = VectorCase;
        return std::tuple{json::req("name", &V::name),   json::req("seed", &V::seed),
                          json::req("size", &V::size),   json::req("insert", &V::insert),
                          json::req("min", &V::min),     json::req("avg", &V::avg),
                          json::req("max", &V::max),     json::req("input_sha256", &V::input_sha256),
                          json::req("chunks", &V::chunks)};
    }
};

struct Vectors {
    std::vector<VectorCase> cases;
    static constexpr auto json_fields() { return std::tuple{json::req("cases", &Vectors::cases)}; }
};

// Reports only the first difference, since one wrong cut usually moves the chunks after it and
// would bury the cause in follow-on failures.
void expect_same_cuts(const std::string& label, const std::vector<Cut>& got, const std::vector<Cut>& want) {
    // Runs to the longer list so that missing or surplus chunks fail too. With 3 chunks got and 4
    // wanted, index 3 compares the placeholder with the fourth expected chunk. The placeholder
    // cannot equal a real chunk, because its digest text is not hexadecimal.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const Cut none{0, 0, "(none)"};
        const Cut& g = i < got.size() ? got[i] : none;
        const Cut& w = i < want.size() ? want[i] : none;
        if (g != w) {
            ADD_FAILURE() << label << ": chunk " << i << " is [" << g.offset << ", " << g.length << ", " << g.sha256
                          << "], expected [" << w.offset << ", " << w.length << ", " << w.sha256 << "]";
            return;
        }
    }
}

TEST(FastCdcVectors, EveryCaseCutsAsPublished) {
    auto vectors = json::from_json<Vectors>(test::read_file(test::test_data("fastcdc/vectors.json")), "vectors");
    ASSERT_TRUE(vectors) << vectors.error().chain();
    ASSERT_FALSE(vectors->cases.empty());
    for (const VectorCase& c : vectors->cases) {
        Bytes input = generate(c.seed, c.size);
        if (c.insert) {
            // This overload takes a count and a value, so it inserts `length` equal bytes. It must
            // run before the digest check and before a reader is made over the input.
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(c.insert->offset), c.insert->length,
                         c.insert->byte);
        }
        ASSERT_EQ(sha256_of(input), c.input_sha256) << c.name << ": the input generator is wrong";
        const ChunkerParams p{c.min, c.avg, c.max};

        auto whole = cuts_of(memory_reader(input), p);
        ASSERT_TRUE(whole) << c.name << ": " << whole.error().chain();
        expect_same_cuts(c.name, *whole, c.chunks);

        // The same input arrives in uneven pieces, beginning with 1 byte and then at most 7. The
        // cuts must not change, so a short read may not be taken for the end of the input or for a
        // chunk boundary.
        auto irregular = cuts_of(memory_reader(input, {1, 7, 4096, 65537, 3, 1 << 20}), p);
        ASSERT_TRUE(irregular) << c.name << ": " << irregular.error().chain();
        expect_same_cuts(c.name + " (short reads)", *irregular, c.chunks);
    }
}

// ---- cut_point against the literal two-bytes-a-step algorithm --------------------------------

std::size_t literal_cut(std::span<const std::uint8_t> data, const ChunkerParams& p, const ChunkerMasks& m) {
    std::size_t n = data.size();
    if (n <= p.min) return n;
    // `center` is where the mask changes and `remaining` is the longest cut allowed. With
    // parameters 64/256/1024, 2000 bytes give 256 and 1024, 500 bytes give 256 and 500, and 200
    // bytes give 200 and 200, so the second loop then has nothing to do.
    std::size_t center = p.avg;
    std::size_t remaining = n;
    if (n > p.max) {
        remaining = p.max;
    } else if (n < p.avg) {
        center = n;
    }
    std::uint64_t hash = 0;
    // Positions are counted in pairs, so odd limits round down to even ones. A min of 65 starts
    // hashing at byte 64 and may therefore cut at 64, one less than min. Bytes before the start
    // are never hashed.
    std::size_t index = p.min / 2;
    for (; index < center / 2; ++index) {
        const std::size_t a = 2 * index;
        // Two single steps of hash = (hash << 1) + gear are folded into one. After the first byte
        // the hash stands one place further left than in the single-step form, so it is tested
        // with the mask shifted left by one. Adding the second byte's entry brings it back in line
        // with the unshifted mask. Overflow just drops the oldest bytes' influence.
        hash = (hash << 2) + (kGearTable[data[a]] << 1);
        if ((hash & m.small_ls) == 0) return a;
        hash += kGearTable[data[a + 1]];
        if ((hash & m.small) == 0) return a + 1;
    }
    // The index and hash carry over from the first loop; only the masks change. Resetting the hash
    // here would move the cuts that follow the average.
    for (; index < remaining / 2; ++index) {
        const std::size_t a = 2 * index;
        hash = (hash << 2) + (kGearTable[data[a]] << 1);
        if ((hash & m.large_ls) == 0) return a;
        hash += kGearTable[data[a + 1]];
        if ((hash & m.large) == 0) return a + 1;
    }
    // No match was found, so the chunk takes the full allowance. For an odd value such as 1025 the
    // last byte is included in the chunk although the loop, which ends at byte 1023, never hashed
    // it.
    return remaining;
}

TEST(FastCdcCutPoint, MatchesTheLiteralAlgorithmForOddAndSmallParameters) {
    // Small averages cut often, so cuts land at every position modulo four; odd values exercise
    // the rounding to even positions. Windows are exact-size copies so that a read past the end
    // shows under AddressSanitizer.
    const ChunkerParams params[] = {
        {64, 256, 1024}, {65, 257, 1025}, {127, 383, 2049}, {1001, 1003, 1027}, {64, 4096, 16385}, {65, 65, 1024},
    };
    const Bytes inputs[] = {generate(7, 300'000), Bytes(40'000, 0), Bytes(40'000, 0xAB)};
    for (const ChunkerParams& p : params) {
        const ChunkerMasks m = chunker_masks(p.avg);
        for (const Bytes& input : inputs) {
            std::size_t pos = 0;
            std::size_t cuts = 0;
            while (pos < input.size()) {
                const std::span rest(input.data() + pos, input.size() - pos);
                const std::size_t n = std::min<std::size_t>(rest.size(), p.max);
                const Bytes window(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
                const std::size_t want = literal_cut(window, p, m);
                // The copied window stops at max bytes, while `rest` below runs to the end of the
                // input. Both must give the same cut, as bytes beyond max may not influence it.
                ASSERT_EQ(cut_point(window, p, m), want) << p.min << "/" << p.avg << "/" << p.max << " at " << pos;
                ASSERT_EQ(cut_point(rest, p, m), want) << "longer than max, at " << pos;
                // Advancing by the reference result keeps every window at a true chunk start. The
                // cut is at least 1 here, since the data is not empty and each min is at least 64,
                // so the loop ends.
                pos += want;
                ++cuts;
            }
            EXPECT_GT(cuts, 1u);
        }
    }
}

TEST(FastCdcCutPoint, ParametersOutOfOrderStayWithinMaxAndTheData) {
    const Bytes input = generate(9, 5000);
    // These sets would break a direct reading of the algorithm. With min 4096 and max 1024, 3000
    // bytes fall under min and would be returned whole, yet the cut must not exceed 1024. The
    // other two sets have avg above max.
    const ChunkerParams params[] = {{4096, 256, 1024}, {64, 4096, 1024}, {2000, 8192, 1024}};
    for (const ChunkerParams& p : params) {
        for (std::size_t n : {std::size_t{1}, std::size_t{1023}, std::size_t{1025}, std::size_t{3000}, input.size()}) {
            const Bytes window(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
            const std::size_t cut = cut_point(window, p, chunker_masks(p.avg));
            // A cut of zero would stall a caller that advances by the returned length.
            EXPECT_GE(cut, 1u);
            EXPECT_LE(cut, std::min<std::size_t>(n, p.max)) << p.min << "/" << p.avg << "/" << p.max << " n " << n;
        }
    }
}

// ---- chunk_stream ----------------------------------------------------------------------------

TEST(FastCdcStream, CutsSeeMaxBytesAcrossBufferRefills) {
    // Inputs several times any sensible buffer, so the buffer is refilled many times. Zeros never
    // match a mask, so every chunk but the last must be exactly max: a cut made on fewer than max
    // bytes before the end of the input shows as a short chunk. Several max values move where
    // the buffer's end falls within a chunk.
    const std::size_t size = 9 * 1024 * 1024 + 77;
    const Bytes zeros(size, 0);
    const Bytes random = generate(21, size);
    struct Case {
        const Bytes& input;
        ChunkerParams p;
    };
    const Case cases[] = {
        {zeros, {64, 256, 1024}},  {zeros, {64, 256, 1500}},  {zeros, {64, 256, 2500}},
        {zeros, {64, 256, 3001}},  {random, {64, 1024, 3001}},
    };
    for (const Case& c : cases) {
        // The expected cuts come from cut_point with the whole rest of the input in view, so no
        // buffer boundary can affect them.
        std::vector<Cut> expected;
        for (std::uint64_t pos = 0; pos < c.input.size();) {
            const std::span rest(c.input.data() + pos, c.input.size() - pos);
            const std::size_t length = cut_point(rest, c.p, chunker_masks(c.p.avg));
            expected.push_back({pos, length, ""});
            pos += length;
        }
        for (const std::vector<std::size_t>& pattern : {std::vector<std::size_t>{0}, {1, 7, 4096, 65537, 3}}) {
            std::vector<Cut> got;
            const Status st = chunk_stream(memory_reader(c.input, pattern), c.p,
                                           [&](std::uint64_t offset, std::span<const std::uint8_t> chunk) -> Status {
                                               got.push_back({offset, chunk.size(), ""});
                                               return {};
                                           });
            ASSERT_TRUE(st) << st.error().chain();
            // The case holds a reference to its input, so comparing addresses is enough to tell
            // which of the two inputs to name in the label.
            expect_same_cuts("max " + std::to_string(c.p.max) + (&c.input == &zeros ? " zeros" : " random"), got,
                             expected);
        }
    }
}

TEST(FastCdcStream, ErrorsStopTheStream) {
    const ChunkerParams p{64, 256, 1024};
    const Bytes input = generate(5, 100'000);

    bool read_called = false;
    const Status refused = chunk_stream(
        [&](std::span<std::uint8_t>) -> Result<std::size_t> {
            read_called = true;
            return 0;
        },
        ChunkerParams{64, 256, 1023}, [](std::uint64_t, std::span<const std::uint8_t>) -> Status { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), check_chunker_params({64, 256, 1023}).error().message());
    EXPECT_FALSE(read_called);

    const Status read_failed = chunk_stream(
        [](std::span<std::uint8_t>) -> Result<std::size_t> { return fail("disk on fire"); }, p,
        [](std::uint64_t, std::span<const std::uint8_t>) -> Status { return {}; });
    ASSERT_FALSE(read_failed);
    // The chain equals the reader's own text, so chunk_stream passes the error on without adding
    // context.
    EXPECT_EQ(read_failed.error().chain(), "disk on fire");

    int chunks = 0;
    const Status sink_failed =
        chunk_stream(memory_reader(input), p, [&](std::uint64_t, std::span<const std::uint8_t>) -> Status {
            // The 100,000 bytes make at least 98 chunks at max 1024, so plenty remain when the
            // third call fails. The count staying at 3 shows that the sink is not called again
            // after an error.
            return ++chunks == 3 ? fail("sink full") : Status{};
        });
    ASSERT_FALSE(sink_failed);
    EXPECT_EQ(sink_failed.error().chain(), "sink full");
    EXPECT_EQ(chunks, 3);
}

// ---- build_chunk_index -----------------------------------------------------------------------

TEST(ChunkIndex, KeepsTheFirstOccurrenceOfRepeatedContent) {
    // min = avg = max cuts fixed 64 KiB blocks: A B A A C.
    const ChunkerParams p{65536, 65536, 65536};
    const Bytes a = generate(11, 65536), b = generate(12, 65536), c = generate(13, 1000);
    Bytes content;
    for (const Bytes* part : {&a, &b, &a, &a, &c}) content.insert(content.end(), part->begin(), part->end());
    test::TempDir dir;
    test::write_file(dir / "f.bin", std::string(content.begin(), content.end()));

    auto index = build_chunk_index(dir / "f.bin", p);
    ASSERT_TRUE(index) << index.error().chain();
    // Five chunks hold three different contents. A also occurs at 131072 and 196608, but its entry
    // must keep offset 0.
    ASSERT_EQ(index->size(), 3u);
    const struct {
        const Bytes& bytes;
        std::uint64_t offset;
    } expected[] = {{a, 0}, {b, 65536}, {c, 4 * 65536}};
    for (const auto& e : expected) {
        const auto it = index->find(sha256_of(e.bytes));
        ASSERT_NE(it, index->end());
        EXPECT_EQ(it->second.offset, e.offset);
        EXPECT_EQ(it->second.length, e.bytes.size());
    }

    // Only the wanted lengths are indexed: the short tail alone here.
    const std::unordered_set<std::uint64_t> tail_only{1000};
    auto tail = build_chunk_index(dir / "f.bin", p, &tail_only);
    ASSERT_TRUE(tail) << tail.error().chain();
    ASSERT_EQ(tail->size(), 1u);
    EXPECT_EQ(tail->begin()->first, sha256_of(c));
    EXPECT_EQ(tail->begin()->second.offset, 4u * 65536);

    test::write_file(dir / "empty.bin", "");
    auto empty = build_chunk_index(dir / "empty.bin", p);
    ASSERT_TRUE(empty);
    // An empty file is a success with no entries, not an error.
    EXPECT_TRUE(empty->empty());
}

// The sample finds a shared stretch wherever it lies, and nothing in a wholly new file: the wanted
// chunks are those of a new file cut whole, the old copy shares one stretch of it (or none).
TEST(ChunkSample, FindsASharedStretchAnywhereAndNothingInNewContent) {
    const ChunkerParams p{2048, 8192, 32768};
    const std::size_t size = 4 << 20, shared = 800 << 10;
    const Bytes wanted = generate(21, size);
    std::unordered_set<std::uint64_t> lengths;
    std::unordered_set<std::string> digests;
    // Hands out `wanted` from the start in pieces as large as asked for, and returns 0 once `at`
    // reaches the end.
    const auto read = [&, at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(out.size(), wanted.size() - at);
        std::copy_n(wanted.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
    };
    // Collects the lengths and digests of all chunks of the new file. These two sets stand for
    // what is wanted in each lookup below.
    ASSERT_TRUE(chunk_stream(read, p, [&](std::uint64_t, std::span<const std::uint8_t> chunk) -> Status {
        lengths.insert(chunk.size());
        digests.insert(sha256_of(chunk));
        return {};
    }));

    test::TempDir dir;
    // Eight windows of 128 KiB over 4 MiB: 544 KiB apart.
    const auto sample = [&](const Bytes& old) {
        test::write_file(dir / "old.bin", std::string(old.begin(), old.end()));
        auto chunks = sample_chunks(dir / "old.bin", old.size(), p, 8, 128 << 10);
        EXPECT_TRUE(chunks) << chunks.error().chain();
        // The lambda returns a bool, so the ASSERT macros, which need a void function, cannot be
        // used. A failure is recorded by EXPECT and then counts as nothing found.
        if (!chunks) return false;
        // Every chunk found lies in the file and is cut where the whole file's cutting would cut it.
        for (const IndexedChunk& c : *chunks) {
            EXPECT_LE(c.offset + c.length, old.size());
            // Cutting again from the chunk's start with the rest of the file in view must give the
            // same length. A chunk cut short merely because its sampling window ended would fail
            // here.
            EXPECT_EQ(cut_point(std::span(old).subspan(c.offset), p, chunker_masks(p.avg)), c.length);
        }
        auto found = holds_wanted_chunk(dir / "old.bin", *chunks, lengths, digests);
        EXPECT_TRUE(found) << found.error().chain();
        return found.value_or(false);
    };
    const Bytes other = generate(22, size);
    // The unrelated content must give false even if some of its chunks happen to have a wanted
    // length.
    EXPECT_FALSE(sample(other));
    for (const std::size_t at : {std::size_t{0}, std::size_t{1'234'567}, size - shared}) {
        // Starts again from the unrelated content, so that each round holds exactly one shared
        // stretch.
        Bytes old = other;
        // At a different place in the old copy than in the wanted file.
        const std::size_t from = (at + 777'777) % (size - shared);
        std::copy_n(wanted.begin() + static_cast<std::ptrdiff_t>(from), shared, old.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_TRUE(sample(old)) << "shared stretch at " << at;
    }
    // The same content is found whole, and a copy shorter than a window is read once.
    EXPECT_TRUE(sample(wanted));
    EXPECT_TRUE(sample(Bytes(wanted.begin(), wanted.begin() + (100 << 10))));
}

TEST(ChunkIndex, Failures) {
    test::TempDir dir;
    const ChunkerParams good{65536, 262144, 1048576};

    // Parameters are judged before the file is opened.
    const ChunkerParams bad{65536, 262144, 16777217};
    auto refused = build_chunk_index(dir / "missing.bin", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), check_chunker_params(bad).error().chain());

    auto missing = build_chunk_index(dir / "missing.bin", good);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), platform::not_found_error().message());

#ifdef __linux__
    // Reading this file from offset 0 fails: the first page of the address space is unmapped.
    auto unreadable = build_chunk_index("/proc/self/mem", good);
    ASSERT_FALSE(unreadable);
    // Unlike the reader error that chunk_stream passes on unchanged, a failed read here carries a
    // prefix saying what was being done. The parameters are valid and the file exists, so the
    // error comes from reading.
    EXPECT_EQ(unreadable.error().chain(), "cannot chunk local file: Input/output error (os error 5)");
#endif
}

}  // namespace
}  // namespace kestrum::transfer
