/*
 * Tests reading, checking and making chunk lists, the JSON documents that describe a file as a row
 * of chunk lengths and digests. Parsing and checking are separate steps: parse_chunk_list turns
 * text into a ChunkList and judges its form, then check_chunk_list holds the values against a
 * manifest entry. make_chunk_list goes the other way, from a file on disk to text, and one test
 * sends its output back through both steps and compares it with build_chunk_index. Refusals are
 * compared by message, so a change of wording shows up here.
 */
#include "transfer/chunk_list.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "platform/error.hpp"
#include "support/random.hpp"
#include "support/temp_dir.hpp"

namespace kestrum::transfer {
namespace {

// Each is 64 hex digits, the length of a SHA-256 digest in text, so a list that uses them passes
// the digest rules until a case damages one.
const std::string kA(64, 'a'), kB(64, 'b');

core::ManifestEntry entry(std::uint64_t size, std::string hash) {
    core::ManifestEntry e;
    e.name = "data.bin";
    e.size = size;
    e.hash = std::move(hash);
    return e;
}

// Both texts hold the same values. The object form names its fields and may carry unknown keys
// such as "note", while the array form goes by position: v, size, sha256, min, avg, max, chunks.
TEST(ChunkList, ParsesObjectAndArrayForms) {
    const std::string object = R"({"v":1,"size":5,"sha256":")" + kA +
                               R"(","min":65536,"avg":262144,"max":1048576,"chunks":[[2,")" + kB + R"("],[3,")" + kA +
                               R"("]],"note":"ignored"})";
    const std::string array = R"([1,5,")" + kA + R"(",65536,262144,1048576,[[2,")" + kB + R"("],[3,")" + kA + R"("]]])";
    for (const std::string& text : {object, array}) {
        auto list = parse_chunk_list(text);
        ASSERT_TRUE(list) << list.error().chain();
        EXPECT_EQ(list->v, 1u);
        EXPECT_EQ(list->size, 5u);
        EXPECT_EQ(list->sha256, kA);
        EXPECT_EQ(list->min, 65536u);
        EXPECT_EQ(list->avg, 262144u);
        EXPECT_EQ(list->max, 1048576u);
        ASSERT_EQ(list->chunks.size(), 2u);
        EXPECT_EQ(list->chunks[0].length, 2u);
        EXPECT_EQ(list->chunks[0].sha256, kB);
        EXPECT_EQ(list->chunks[1].length, 3u);
    }
}

TEST(ChunkList, ParseFailuresCarryTheReadersMessage) {
    struct Case {
        std::string text, cause;
    };
    const std::string head = R"({"v":1,"size":5,"sha256":"x","min":1,"avg":2,"max":3,"chunks":)";
    // 4294967296 is 2^32, one more than 32 bits hold, so max must be refused and not wrapped to 0.
    // The last case has eight elements where the array form has seven places.
    const Case cases[] = {
        {"", "the document is empty"},
        {head + R"([{"length":5,"sha256":"x"}]})", "invalid type: object, expected an array"},
        {head + R"([[5]]})", "missing field `sha256`"},
        {head + R"([[5,"x",1]]})", "invalid length 3, expected at most 2 elements"},
        {R"({"v":1,"size":5,"sha256":"x","min":1,"avg":2,"max":4294967296,"chunks":[]})", "invalid value"},
        {R"({"v":1,"size":5,"sha256":"x","min":1,"avg":2,"max":3})", "missing field `chunks`"},
        {R"([1,5,"x",1,2,3,[],4])", "invalid length 8, expected at most 7 elements"},
    };
    for (const Case& c : cases) {
        auto list = parse_chunk_list(c.text);
        ASSERT_FALSE(list) << c.text;
        EXPECT_EQ(list.error().message(), "invalid chunk list");
        ASSERT_NE(list.error().cause(), nullptr) << c.text;
        EXPECT_TRUE(list.error().cause()->message().starts_with(c.cause)) << list.error().chain();
    }
}

TEST(ChunkList, MoreEntriesThanTheFileCanHaveAreRefusedBeforeParsing) {
    // 3,000,000 bytes cut at 65,536 at the least: at most 46 chunks, 48 containers with the list's own.
    std::string hostile = "[";
    for (int i = 0; i < 1'000'000; ++i) hostile += i ? ",{}" : "{}";
    hostile += "]";
    // The first text is well-formed JSON with 1,000,001 containers; the second is 49 brackets that
    // are not closed. Getting the size message for the second as well shows that the count is
    // judged before the syntax.
    for (const std::string& text : {hostile, std::string(49, '[')}) {
        auto list = parse_chunk_list(text, 3'000'000);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().chain(), "invalid chunk list: more entries than a file of 3000000 bytes can have");
    }
    // One bracket fewer is within the limit of 48, so this text gets as far as the reader and
    // fails there for its syntax.
    EXPECT_NE(parse_chunk_list(std::string(48, '['), 3'000'000).error().chain(),
              "invalid chunk list: more entries than a file of 3000000 bytes can have");
}

TEST(ChunkList, CheckAgainstTheManifestEntry) {
    const std::string hash = std::string(63, 'c') + "d";
    // A list that passes: 100 bytes in two chunks.
    const ChunkList good{1, 100, hash, 65536, 262144, 1048576, {{60, kA}, {40, kB}}};
    using Edit = std::function<void(ChunkList&, core::ManifestEntry&)>;
    struct Case {
        const char* what;
        Edit edit;
        bool ok;
    };
    // Many edits sit one step either side of a limit: min 65536 passes, 65535 fails. The base
    // list's chunks of 60 and 40 bytes are far below min and still pass, so min does not bound a
    // single length. In the zero-length case the sum is still 60 + 0 + 40 = 100, so the zero
    // itself has to cause the refusal.
    const Case cases[] = {
        {"as published", [](ChunkList&, auto&) {}, true},
        {"version 2", [](ChunkList& l, auto&) { l.v = 2; }, false},
        {"size differs", [](ChunkList& l, auto&) { l.size = 101; }, false},
        {"digest differs", [](ChunkList& l, auto&) { l.sha256 = kA; }, false},
        {"digest shorter", [](ChunkList& l, auto&) { l.sha256.pop_back(); }, false},
        {"digest in upper case", [](ChunkList& l, auto&) { l.sha256 = std::string(63, 'C') + "D"; }, true},
        {"min 65535", [](ChunkList& l, auto&) { l.min = 65535; }, false},
        {"min = avg = max = 65536", [](ChunkList& l, auto&) { l.min = l.avg = l.max = 65536; }, true},
        {"min above avg", [](ChunkList& l, auto&) { l.min = 262145; }, false},
        {"avg above max", [](ChunkList& l, auto&) { l.avg = 1048577; }, false},
        {"max 16777216", [](ChunkList& l, auto&) { l.max = 16777216; }, true},
        {"max 16777217", [](ChunkList& l, auto&) { l.max = 16777217; }, false},
        {"lengths short of size", [](ChunkList& l, auto&) { l.chunks[1].length = 39; }, false},
        {"lengths beyond size", [](ChunkList& l, auto&) { l.chunks.push_back({1, kA}); }, false},
        {"a zero length", [](ChunkList& l, auto&) { l.chunks = {{60, kA}, {0, kA}, {40, kB}}; }, false},
        {"a length above max",
         [](ChunkList& l, auto& e) {
             // Size moves to 1048577 in both the list and the entry, so sum and size still agree
             // and the length over max is the one rule broken.
             l.size = e.size = l.max + 1;
             l.chunks = {{l.max + 1, kA}};
         },
         false},
        {"a length of exactly max",
         [](ChunkList& l, auto& e) {
             // 1048576 + 1 = 1048577, so the sum is right, and a chunk may be as long as max
             // itself.
             l.size = e.size = l.max + 1;
             l.chunks = {{l.max, kA}, {1, kB}};
         },
         true},
        {"a digest of 63 digits", [](ChunkList& l, auto&) { l.chunks[1].sha256.pop_back(); }, false},
        {"a digest with a non-hex digit", [](ChunkList& l, auto&) { l.chunks[1].sha256[10] = 'g'; }, false},
        {"no chunks for size 0",
         [](ChunkList& l, auto& e) {
             l.size = e.size = 0;
             l.chunks.clear();
         },
         true},
        {"no chunks for size 100", [](ChunkList& l, auto&) { l.chunks.clear(); }, false},
    };
    for (const Case& c : cases) {
        ChunkList list = good;
        core::ManifestEntry e = entry(100, hash);
        c.edit(list, e);
        const Status st = check_chunk_list(list, e);
        if (c.ok) {
            EXPECT_TRUE(st) << c.what;
        } else {
            ASSERT_FALSE(st) << c.what;
            EXPECT_EQ(st.error().chain(), "chunk list does not describe this file") << c.what;
        }
    }
}

TEST(ChunkList, MadeListRoundTripsAndMatchesTheLocalIndex) {
    test::TempDir dir;
    const std::string content = test::pseudo_random_text(42, 3'000'000);
    test::write_file(dir / "f.bin", content);
    const ChunkerParams p{65536, 131072, 524288};

    auto text = make_chunk_list(dir / "f.bin", p);
    ASSERT_TRUE(text) << text.error().chain();
    // The exact text is compared, which pins the order of the keys and the lack of spaces.
    EXPECT_TRUE(text->starts_with(R"({"v":1,"size":3000000,"sha256":")" + sha256_hex(content) +
                                  R"(","min":65536,"avg":131072,"max":524288,"chunks":[[)"))
        << text->substr(0, 200);
    EXPECT_EQ(*make_chunk_list(dir / "f.bin", p), *text);

    auto list = parse_chunk_list(*text, content.size());
    ASSERT_TRUE(list) << list.error().chain();
    const Status st = check_chunk_list(*list, entry(content.size(), sha256_hex(content)));
    EXPECT_TRUE(st) << st.error().chain();

    auto index = build_chunk_index(dir / "f.bin", p);
    ASSERT_TRUE(index);
    // With chunks of at most 524,288 bytes, 3,000,000 bytes need at least six, so the loop below
    // has real work.
    ASSERT_GT(list->chunks.size(), 3u);
    EXPECT_EQ(index->size(), list->chunks.size());  // random content: no repeats
    // The list stores lengths without offsets: a chunk's place is the sum of the lengths before
    // it, and it must equal the offset in the index.
    std::uint64_t offset = 0;
    for (const ChunkEntry& c : list->chunks) {
        EXPECT_EQ(c.sha256, sha256_hex(std::string_view(content).substr(offset, c.length)));
        const auto it = index->find(c.sha256);
        ASSERT_NE(it, index->end()) << "chunk at " << offset;
        EXPECT_EQ(it->second.offset, offset);
        EXPECT_EQ(it->second.length, c.length);
        offset += c.length;
    }

    // An empty file still gets a full list, with the digest of no bytes and an empty chunk array.
    test::write_file(dir / "empty.bin", "");
    EXPECT_EQ(*make_chunk_list(dir / "empty.bin", p), R"({"v":1,"size":0,"sha256":")" + sha256_hex("") +
                                                          R"(","min":65536,"avg":131072,"max":524288,"chunks":[]})");
}

TEST(ChunkList, MakeRefusesUnusableParametersAndMissingFiles) {
    test::TempDir dir;
    test::write_file(dir / "f.bin", "abc");
    const ChunkerParams refused[] = {
        {65535, 262144, 1048576},   // within the chunker's bounds, below the launcher's
        {65536, 65535, 1048576},    // avg below min
        {65536, 1048577, 1048576},  // avg above max
    };
    for (const ChunkerParams& p : refused) {
        auto r = make_chunk_list(dir / "f.bin", p);
        ASSERT_FALSE(r) << p.min << "/" << p.avg << "/" << p.max;
        EXPECT_NE(r.error().message().find("refused by the launcher"), std::string::npos) << r.error().message();
    }
    // This max is one over the limit, and the error is the one from check_chunker_params, passed
    // on unchanged, in place of the launcher's refusal.
    const ChunkerParams beyond_chunker{65536, 262144, 16777217};
    EXPECT_EQ(make_chunk_list(dir / "f.bin", beyond_chunker).error().chain(),
              check_chunker_params(beyond_chunker).error().chain());

    // The parameters are good here, so the failure is that of opening the file. The system's part
    // of the message comes from the platform helper, so the test does not fix its wording.
    auto missing = make_chunk_list(dir / "missing.bin", {65536, 262144, 1048576});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(),
              "cannot open " + path_to_utf8(dir / "missing.bin") + ": " + platform::not_found_error().message());
}

}  // namespace
}  // namespace kestrum::transfer
