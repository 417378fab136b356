/*
 * Tests reading and writing JSON through structs that list their members in json_fields(). The
 * same list drives lookup by name, the order of the array form and the order of output, so the
 * small structs here are the schema for the documents below. Much of the weight is on refusals:
 * their messages and positions are compared as text, so rewording one in the parser breaks these
 * tests.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace kestrum::json {
namespace {

struct Inner {
    std::string name;
    std::uint8_t small = 0;

    static constexpr auto json_fields() { return std::tuple{req("name", &Inner::name), opt("small", &Inner::small)}; }
};

// The member order in json_fields() matters: the array documents below are matched to it by
// position, and written objects follow it. Only `text` is required, and `count` and `flag` have
// defaults other than zero and false so that an absent member can be told from a cleared one.
struct Outer {
    std::string text;
    std::uint64_t count = 7;
    bool flag = true;
    std::vector<std::string> list;
    Inner inner;
    std::optional<std::string> note;

    static constexpr auto json_fields() {
        return std::tuple{req("text", &Outer::text),   opt("count", &Outer::count), opt("flag", &Outer::flag),
                          opt("list", &Outer::list),   opt("inner", &Outer::inner), opt("note", &Outer::note)};
    }
};

// Covers the two widths whose upper limits are tested below, 32 and 128 bits.
struct Wide {
    std::uint32_t u32 = 0;
    u128 big = 0;
    static constexpr auto json_fields() { return std::tuple{opt("u32", &Wide::u32), opt("big", &Wide::big)}; }
};

TEST(JsonRead, ObjectWithDefaultsNestedValuesAndUnknownMembers) {
    auto r = from_json<Outer>(
        R"({"text":"a\u00e9\n","extra":{"deep":[1,2,{"x":null}]},"list":["x","y"],"inner":{"name":"n","small":255}})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text, "a\xC3\xA9\n");
    EXPECT_EQ(r->count, 7u);  // absent optional member keeps its default
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->list, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r->inner.name, "n");
    EXPECT_EQ(r->inner.small, 255);
    EXPECT_FALSE(r->note);
}

TEST(JsonRead, ArrayFormFollowsDeclarationOrder) {
    // The nested struct is given in array form too, so "in" becomes its name and 1 its `small`.
    auto r = from_json<Outer>(R"(["t", 3, false, ["a"], ["in", 1], "memo"])");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text, "t");
    EXPECT_EQ(r->count, 3u);
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->inner.name, "in");
    EXPECT_EQ(r->note, "memo");

    auto shorter = from_json<Outer>(R"(["t", 3])");  // trailing optional members may be left out
    ASSERT_TRUE(shorter);
    EXPECT_TRUE(shorter->flag);
}

TEST(JsonRead, RefusedDocuments) {
    using namespace std::string_view_literals;
    // The sv literals carry their length, so the case ending in a NUL byte really contains it: the
    // object takes 12 bytes and the NUL is reported at column 13.
    struct Case {
        std::string_view doc;
        std::string_view message_start;
    };
    // Columns count from 1. In the first case the brace, the name, the colon, the value and the
    // comma take 12 columns, so the repeated name starts at 13. The numeric cases sit just past a
    // limit, such as 256 for u8 and 2^64 for u64, or use a form that is refused whatever its
    // value: -0, 1.0 and 1e3 are not accepted as integers.
    const Case cases[] = {
        {R"({"text":"a","text":"b"})"sv, "duplicate field `text` at line 1 column 13"},
        {R"({"count":1})"sv, "missing field `text`"},
        {"[]"sv, "missing field `text`"},
        {R"(["t",1,true,[],["n"],null,"surplus"])"sv, "invalid length 7, expected at most 6 elements"},
        {R"({"text":1})"sv, "invalid type: number, expected a string for `text`"},
        {R"({"text":"t","flag":"yes"})"sv, "invalid type: string, expected a boolean for `flag`"},
        {R"({"text":"t","list":"x"})"sv, "invalid type: string, expected an array for `list`"},
        {R"({"text":"t","inner":{}})"sv, "missing field `name`"},
        {R"({"text":"t","count":-1})"sv, "invalid value: -1, expected an unsigned integer without sign for `count`"},
        {R"({"text":"t","count":-0})"sv, "invalid value: -0, expected an unsigned integer without sign"},
        {R"({"text":"t","count":1.0})"sv, "invalid value: 1.0, expected an unsigned integer without fraction"},
        {R"({"text":"t","count":1e3})"sv, "invalid value: 1e3, expected an unsigned integer without fraction"},
        {R"({"text":"t","count":18446744073709551616})"sv, "invalid value: 18446744073709551616 is out of range for u64"},
        {R"({"text":"t","inner":{"name":"n","small":256}})"sv, "invalid value: 256 is out of range for u8"},
        {R"({"text":"t"} x)"sv, "trailing characters at line 1 column 14"},
        {"{\"text\":\"t\"}\n\n  }"sv, "trailing characters at line 3 column 3"},
        // Strings are unescaped in place; an escaped line feed must not move later positions.
        {"{\"text\":\"a\\nb\\n\",\n\"flag\":1}"sv, "invalid type: number, expected a boolean for `flag` at line 2 column 8"},
        {"{\"text\":\"t\"}\0"sv, "trailing characters at line 1 column 13"},
        {"{\"text\":\"\xFF\"}"sv, "invalid UTF-8"},
        {"{\"text\":\"\xC0\xAF\"}"sv, "invalid UTF-8"},  // overlong form
        {"{\"text\":\"\xED\xA0\x80\"}"sv, "invalid UTF-8 at line 1 column 10"},  // encoded surrogate
        {R"({"text":"a\udc00"})"sv, "lone surrogate in string escape at line 1 column 11"},
        {R"({"text":"\ud800x"})"sv, "lone surrogate in string escape"},
        {R"({"text":"\ud800\u0041"})"sv, "lone surrogate in string escape"},
        {"{\"text\":\"a\tb\"}"sv, "control character in string at line 1 column 11"},
        {""sv, "the document is empty"},
        {"{\"text\":\"t\",}"sv, "missing a name for object member"},
        {"{\"text\":'t'}"sv, "invalid value"},
    };
    for (const auto& c : cases) {
        auto r = from_json<Outer>(c.doc);
        ASSERT_FALSE(r) << c.doc;
        // Only the start is compared, so a case may leave out the position or the member name that
        // follows.
        EXPECT_TRUE(r.error().message().starts_with(c.message_start))
            << "document: " << c.doc << "\nmessage:  " << r.error().message();
    }
}

TEST(JsonRead, NestingIsBoundedNotRecursedWithoutLimit) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit itself is accepted and one level more is refused. With 256 levels allowed, the
    // 257th bracket is the offending one, hence column 257.
    EXPECT_TRUE(parse(nested(kMaxNesting)));
    auto deeper = parse(nested(kMaxNesting + 1));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().message(), "nesting deeper than 256 levels at line 1 column 257");
    // Far deeper than any stack: refused the same way, also inside a member nobody reads.
    EXPECT_TRUE(parse(std::string(300000, '[')).error().message().starts_with("nesting deeper than 256 levels"));
    // Skipping an unknown member has to obey the same limit, or a document could exhaust the stack
    // through a value that is never stored.
    auto hidden = from_json<Outer>(R"({"text":"t","unknown":)" + std::string(100000, '[') + "}");
    ASSERT_FALSE(hidden);
    EXPECT_TRUE(hidden.error().message().starts_with("nesting deeper than 256 levels")) << hidden.error().message();
}

TEST(JsonRead, UnsignedRanges) {
    // These are 2^32 - 1 and 2^128 - 1; the first two refusals below are each one higher. The
    // second value would lose digits if it passed through a double or a 64-bit integer.
    auto ok = from_json<Wide>(R"({"u32":4294967295,"big":340282366920938463463374607431768211455})");
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->u32, 4294967295u);
    EXPECT_EQ(ok->big, ~u128{0});

    EXPECT_FALSE(from_json<Wide>(R"({"u32":4294967296})"));
    EXPECT_FALSE(from_json<Wide>(R"({"big":340282366920938463463374607431768211456})"));
    // A number in quotes, a boolean and null are not converted, even for an optional member: it
    // may be absent, but not null.
    EXPECT_FALSE(from_json<Wide>(R"({"u32":"1"})"));
    EXPECT_FALSE(from_json<Wide>(R"({"u32":true})"));
    EXPECT_FALSE(from_json<Wide>(R"({"u32":null})"));
}

TEST(JsonRead, MapsRefuseRepeatedKeys) {
    auto ok = from_json<std::map<std::string, std::uint64_t>>(R"({"b":2,"a":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("a"), 1u);
    // Both values are equal, so it is the repetition itself that is refused, not a conflict
    // between values.
    auto dup = from_json<std::map<std::string, std::uint64_t>>(R"({"a":1,"a":1})");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().message().starts_with("duplicate field `a`"));
}

TEST(JsonRead, EscapesDecode) {
    auto r = from_json<Inner>(R"({"name":"\\udc00 \ud83d\ude00 \"q\" \\ \/"})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->name, "\\udc00 \xF0\x9F\x98\x80 \"q\" \\ /");  // an escaped backslash is no escape
}

TEST(JsonRead, EscapedKeysMatchMembers) {
    auto r = from_json<Inner>(R"({"n\u0061me":"x"})");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->name, "x");
}

TEST(JsonWrite, CompactInDeclarationOrderWithUnsetOptionalsOmitted) {
    Outer o;
    o.text = "q\"\\\n\x01/é";
    o.list = {"a"};
    o.inner.name = "n";
    EXPECT_EQ(to_json(o),
              R"({"text":"q\"\\\n\u0001/é","count":7,"flag":true,"list":["a"],"inner":{"name":"n","small":0}})");
    o.note = "m";
    EXPECT_TRUE(to_json(o).ends_with(R"(,"note":"m"})"));
}

TEST(JsonWrite, MapsInByteOrderAndWideIntegersExact) {
    std::map<std::string, Wide> m;
    // Inserted out of order on purpose. The first bytes are 5A for "Z", 61 for "a" and C3 for "é",
    // which gives the expected order.
    m["\xC3\xA9"] = Wide{1, ~u128{0}};
    m["Z"] = Wide{2, 0};
    m["a"] = Wide{3, 10};
    EXPECT_EQ(to_json(m), R"({"Z":{"u32":2,"big":0},"a":{"u32":3,"big":10},"é":{"u32":1,"big":340282366920938463463374607431768211455}})");
}

// With json_array_only set, the struct is written as an array and its object form is refused on
// reading.
struct Pair {
    std::uint64_t n = 0;
    std::string s;
    static constexpr bool json_array_only = true;
    static constexpr auto json_fields() { return std::tuple{req("n", &Pair::n), req("s", &Pair::s)}; }
};

TEST(JsonArrayOnly, ReadAndWrittenAsArrays) {
    EXPECT_EQ(to_json(std::vector<Pair>{{1, "a"}, {2, "b"}}), R"([[1,"a"],[2,"b"]])");
    auto r = from_json<std::vector<Pair>>(R"([[1,"a"]])");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].s, "a");
    EXPECT_TRUE(from_json<Pair>(R"({"n":1,"s":"a"})").error().message().starts_with("invalid type: object, expected an array"));
    // Too few and too many elements are both errors, since both members are required and there is
    // no third to fill.
    EXPECT_TRUE(from_json<Pair>(R"([1])").error().message().starts_with("missing field `s`"));
    EXPECT_TRUE(from_json<Pair>(R"([1,"a",2])").error().message().starts_with("invalid length 3"));
}

TEST(JsonRoundTrip, WrittenDocumentsReadBack) {
    Outer o;
    // The explicit length of 10 keeps the NUL and what follows it; without it the string would end
    // at "nul".
    o.text = std::string("nul\0inside", 10);
    o.count = ~std::uint64_t{0};
    o.flag = false;
    o.list = {"", "x"};
    o.inner = {"i", 9};
    o.note = "n";
    auto back = from_json<Outer>(to_json(o));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->text, o.text);
    EXPECT_EQ(back->count, o.count);
    EXPECT_EQ(back->list, o.list);
    EXPECT_EQ(back->inner.small, 9);
    EXPECT_EQ(back->note, "n");
}

}  // namespace
}  // namespace kestrum::json
