// The JSON reader itself: any bytes either parse into a well-formed tape or fail with a positioned
// message; nesting past the bound fails as such without recursing by depth; what the writer makes
// of a parsed document reads back the same; decoding into typed values round-trips.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "platform/thread.hpp"

namespace {

using namespace kestrum;
using json::Kind;
using json::Tape;

// Checks the value starting at token i and returns the index after it; depth counts containers.
std::size_t check_value(const Tape& tape, std::size_t i, std::size_t depth) {
    FUZZ_CHECK(i < tape.tokens.size(), "tape ends inside a value");
    const json::Token& t = tape.tokens[i];
    FUZZ_CHECK(t.kind != Kind::Key && t.kind != Kind::End, "a key or end where a value belongs");
    if (t.kind != Kind::Object && t.kind != Kind::Array) return i + 1;
    FUZZ_CHECK(depth + 1 <= json::kMaxNesting, "nesting beyond the bound was accepted");
    std::size_t j = i + 1;
    for (std::uint32_t n = 0; n < t.b; ++n) {
        if (t.kind == Kind::Object) {
            FUZZ_CHECK(j < tape.tokens.size() && tape.tokens[j].kind == Kind::Key, "object member without a key");
            ++j;
        }
        j = check_value(tape, j, depth + 1);
    }
    FUZZ_CHECK(j == t.a && j < tape.tokens.size() && tape.tokens[j].kind == Kind::End, "container end misplaced");
    return j + 1;
}

// Writes the tape's document back with the writer; returns the index after the value.
std::size_t write_value(const Tape& tape, std::size_t i, json::Writer& w) {
    const json::Token& t = tape.tokens[i];
    switch (t.kind) {
        case Kind::Null: w.raw("null"); return i + 1;
        case Kind::False: w.boolean(false); return i + 1;
        case Kind::True: w.boolean(true); return i + 1;
        case Kind::Number: w.raw(tape.text(t)); return i + 1;
        case Kind::String: w.string(tape.text(t)); return i + 1;
        case Kind::Object:
        case Kind::Array: {
            const bool object = t.kind == Kind::Object;
            object ? w.begin_object() : w.begin_array();
            std::size_t j = i + 1;
            for (std::uint32_t n = 0; n < t.b; ++n) {
                if (object) w.key(tape.text(tape.tokens[j++]));
                j = write_value(tape, j, w);
            }
            object ? w.end_object() : w.end_array();
            return j + 1;
        }
        case Kind::Key:
        case Kind::End: break;
    }
    FUZZ_CHECK(false, "unexpected token");
}

void check_same_tokens(const Tape& a, const Tape& b) {
    FUZZ_CHECK(a.tokens.size() == b.tokens.size(), "written document has another shape");
    for (std::size_t i = 0; i < a.tokens.size(); ++i) {
        const json::Token &x = a.tokens[i], &y = b.tokens[i];
        FUZZ_CHECK(x.kind == y.kind, "written document has another token");
        if (x.kind == Kind::Object || x.kind == Kind::Array) {
            FUZZ_CHECK(x.a == y.a && x.b == y.b, "written document has another container");
        } else if (x.kind == Kind::String || x.kind == Kind::Key || x.kind == Kind::Number) {
            FUZZ_CHECK(a.text(x) == b.text(y), a.text(x));
        }
    }
}

// Every kind of member the documents use.
struct Pair {
    std::uint8_t n = 0;
    std::string s;
    static constexpr bool json_array_only = true;
    static constexpr auto json_fields() { return std::tuple{json::req("n", &Pair::n), json::req("s", &Pair::s)}; }
};
struct Inner {
    bool flag = false;
    std::optional<std::uint32_t> count;
    static constexpr auto json_fields() {
        return std::tuple{json::req("flag", &Inner::flag), json::opt("count", &Inner::count)};
    }
};
struct Everything {
    std::string text;
    std::optional<Sha256Hex> digest;
    std::uint64_t big = 0;
    json::u128 huge = 0;
    std::optional<std::string> maybe;
    std::vector<Pair> pairs;
    std::map<std::string, Inner> named;
    Inner inner;
    static constexpr auto json_fields() {
        using E = Everything;
        return std::tuple{json::req("text", &E::text),   json::opt("digest", &E::digest), json::opt("big", &E::big),
                          json::opt("huge", &E::huge),   json::opt("maybe", &E::maybe),   json::opt("pairs", &E::pairs),
                          json::opt("named", &E::named), json::opt("inner", &E::inner)};
    }
};

// A refusal quotes at most an excerpt of the input: its text never grows with the input.
constexpr std::size_t kMaxRefusal = 400;

void check_document(std::string_view text) {
    const auto tape = json::parse(text);

    // Once the text passes the encoding check, a run of openers past the bound fails as nesting.
    const std::size_t lead = text.find_first_not_of(" \t\r\n");
    const std::string_view body = lead == std::string_view::npos ? std::string_view{} : text.substr(lead);
    const bool reader_sees_brackets_first = is_valid_utf8(text) && text.find('\\') == std::string_view::npos;
    if (reader_sees_brackets_first && body.size() > json::kMaxNesting &&
        body.find_first_not_of('[') >= json::kMaxNesting + 1) {
        FUZZ_CHECK(!tape && tape.error().message().starts_with("nesting deeper than 256 levels"),
                   tape ? "accepted" : tape.error().message());
    }
    if (!tape) {
        const std::string& m = tape.error().message();
        FUZZ_CHECK(m.find(" at line ") != std::string::npos || m == "JSON document is too large", m);
        FUZZ_CHECK(m.size() <= kMaxRefusal, m.substr(0, 200));
        return;
    }
    FUZZ_CHECK(check_value(*tape, 0, 0) == tape->tokens.size(), "tokens after the document");

    json::Writer w;
    write_value(*tape, 0, w);
    const std::string written = w.take();
    const auto again = json::parse(written);
    FUZZ_CHECK(again, written + " -> " + again.error().message());
    check_same_tokens(*tape, *again);

    // Typed decoding: what is accepted is written and read back the same; what is refused is said
    // in a few words, however long the input.
    const auto value = json::decode_tape<Everything>(*tape, "document");
    if (!value) FUZZ_CHECK(value.error().chain().size() <= kMaxRefusal, value.error().chain().substr(0, 200));
    if (value) {
        const std::string first = json::to_json(*value);
        const auto reread = json::from_json<Everything>(first);
        FUZZ_CHECK(reread, first + " -> " + reread.error().chain());
        FUZZ_CHECK(json::to_json(*reread) == first, first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kestrum::fuzz::text_of(data, size);
    std::size_t openers = 0;
    for (const char c : text) openers += (c == '[') | (c == '{');
    if (openers <= kestrum::json::kMaxNesting) {
        check_document(text);
        return 0;
    }
    // Deep input parses on a small stack: the reader must not descend once per level of the text.
    constexpr std::size_t kSmallStack = 1024 * 1024;
    const auto ran = kestrum::platform::run_on_thread_with_stack(kSmallStack, [&] { check_document(text); });
    FUZZ_CHECK(ran, ran.error().message());
    return 0;
}
