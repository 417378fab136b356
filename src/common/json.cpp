#include "common/json.hpp"

// Hostile input must never abort the process: every failure is reported as a parse error.
#define RAPIDJSON_ASSERT(x) ((void)0)
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "common/text.hpp"

namespace kestrum::json {

namespace {

// Encoding is checked over the whole text beforehand (check_encoding), which is several times
// faster than the reader's per-character check and also catches escaped lone surrogates.
constexpr unsigned kParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;

// Records SAX events as tokens; strings stay in the in-situ buffer.
class TapeBuilder {
public:
    TapeBuilder(Tape& tape, rapidjson::InsituStringStream& stream) : tape_(tape), stream_(stream) {}

    bool Null() { return push(Kind::Null, 0, 0); }
    bool Bool(bool b) { return push(b ? Kind::True : Kind::False, 0, 0); }
    // Numbers arrive as raw text (kParseNumbersAsStringsFlag); these are never called.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* s, rapidjson::SizeType len, bool) { return push(Kind::Number, offset(s), len); }
    bool String(const char* s, rapidjson::SizeType len, bool) { return push(Kind::String, offset(s), len); }
    bool Key(const char* s, rapidjson::SizeType len, bool) { return push(Kind::Key, offset(s), len); }
    bool StartObject() { return open(Kind::Object); }
    bool EndObject(rapidjson::SizeType members) { return close(members); }
    bool StartArray() { return open(Kind::Array); }
    bool EndArray(rapidjson::SizeType elements) { return close(elements); }

private:
    std::uint32_t offset(const char* s) const { return static_cast<std::uint32_t>(s - tape_.buffer.data()); }
    bool push(Kind k, std::uint32_t a, std::uint32_t b) {
        tape_.tokens.push_back(Token{k, a, b, static_cast<std::uint32_t>(stream_.Tell())});
        return true;
    }
    bool open(Kind k) {
        // The reader descends one call per level: a bound keeps hostile nesting off the stack.
        if (open_.size() >= kMaxNesting) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
        return push(k, 0, 0);
    }
    bool close(rapidjson::SizeType count) {
        const std::uint32_t start = open_.back();
        open_.pop_back();
        Token& t = tape_.tokens[start];
        t.a = static_cast<std::uint32_t>(tape_.tokens.size());
        t.b = count;
        return push(Kind::End, 0, 0);
    }

public:
    bool too_deep() const { return too_deep_; }

private:
    Tape& tape_;
    rapidjson::InsituStringStream& stream_;
    std::vector<std::uint32_t> open_;
    bool too_deep_ = false;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at text[i], or -1 when there is none.
long escaped_unit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(text[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

struct EncodingProblem {
    std::size_t offset;
    const char* what;
};

// Finds bytes that are not well-formed UTF-8, and escapes that would decode to a lone surrogate
// (the reader checks a high surrogate's partner, not a low surrogate standing alone).
std::optional<EncodingProblem> check_encoding(std::string_view text) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kBackslashes = kOnes * static_cast<unsigned char>('\\');
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            const std::uint64_t x = w ^ kBackslashes;
            const bool has_backslash = ((x - kOnes) & ~x & kHigh) != 0;
            if ((w & kHigh) == 0 && !has_backslash) {
                i += 8;
                continue;
            }
        }
        const char c = text[i];
        if (c == '\\') {
            const long unit = escaped_unit(text, i);
            if (unit >= 0xDC00 && unit <= 0xDFFF) return EncodingProblem{i, "lone surrogate in string escape"};
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const long low = escaped_unit(text, i + 6);
                if (low < 0xDC00 || low > 0xDFFF) return EncodingProblem{i, "lone surrogate in string escape"};
                i += 12;
            } else {
                i += unit >= 0 ? 6 : 2;  // any other escape is the reader's to judge
            }
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return EncodingProblem{i, "invalid UTF-8"};
        i += len;
    }
    return std::nullopt;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::False:
        case Kind::True: return "boolean";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Key: return "key";
        case Kind::Object: return "object";
        case Kind::Array: return "array";
        case Kind::End: return "end of container";
    }
    return "value";
}

}  // namespace

std::string Tape::where(std::uint32_t pos) const {
    const auto after = std::lower_bound(newlines.begin(), newlines.end(), pos);
    const std::size_t line = static_cast<std::size_t>(after - newlines.begin()) + 1;
    const std::size_t line_start = after == newlines.begin() ? 0 : *(after - 1) + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start + 1);
}

Result<Tape> parse(std::string_view text) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON document is too large");
    return parse_owned(std::string(text));
}

Result<Tape> parse_owned(std::string text) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("JSON document is too large");
    Tape tape;
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
         ++p) {
        tape.newlines.push_back(static_cast<std::uint32_t>(p - text.data()));
    }
    if (const auto problem = check_encoding(text)) {
        return fail(problem->what + tape.where(static_cast<std::uint32_t>(problem->offset)));
    }
    // In-situ parsing rewrites strings in the buffer, never beyond the reader's position, so the
    // bytes at and after an error are still the source's own. std::string is NUL-terminated.
    tape.buffer = std::move(text);
    const std::string_view source = tape.buffer;
    // Every token but the first follows a ',' or ':' or opens or closes a container, so this bound
    // (over-counting such characters inside strings) saves growing the tape by doubling, which
    // would briefly hold it twice.
    std::size_t bound = 2;
    for (const char c : source) bound += (c == ',') | (c == ':') | (c == '{') | (c == '[') | (c == '}') | (c == ']');
    tape.tokens.reserve(bound);

    rapidjson::InsituStringStream stream(tape.buffer.data());
    TapeBuilder builder(tape, stream);
    rapidjson::Reader reader;
    const rapidjson::ParseResult ok = reader.Parse<kParseFlags>(stream, builder);
    if (!ok) {
        const auto offset = static_cast<std::uint32_t>(ok.Offset());
        if (builder.too_deep()) {
            // The reader stands just after the bracket that went one level too deep.
            return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels" +
                        tape.where(offset > 0 ? offset - 1 : 0));
        }
        // The reader calls a raw control character an invalid escape; say what it is.
        if (ok.Code() == rapidjson::kParseErrorStringEscapeInvalid && offset < source.size() &&
            static_cast<unsigned char>(source[offset]) < 0x20) {
            return fail("control character in string" + tape.where(offset));
        }
        std::string message = rapidjson::GetParseError_En(ok.Code());
        if (!message.empty() && message.back() == '.') message.pop_back();
        // RapidJSON's texts start with a capital; ours read as one sentence with the position.
        if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        return fail(message + tape.where(offset));
    }
    for (std::size_t i = stream.Tell(); i < source.size(); ++i) {
        if (!is_json_space(source[i])) {
            return fail("trailing characters" + tape.where(static_cast<std::uint32_t>(i)));
        }
    }
    return tape;
}

Result<u128> parse_unsigned(std::string_view raw, u128 max, std::string_view type_name) {
    if (!raw.empty() && (raw[0] == '-' || raw[0] == '+')) {
        return fail("invalid value: " + excerpt(raw) + ", expected an unsigned integer without sign");
    }
    u128 value = 0;
    constexpr u128 limit = std::numeric_limits<u128>::max();
    for (char c : raw) {
        if (c < '0' || c > '9') {
            return fail("invalid value: " + excerpt(raw) +
                        ", expected an unsigned integer without fraction or exponent");
        }
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > limit / 10 || (value == limit / 10 && digit > limit % 10)) {
            return fail("invalid value: " + excerpt(raw) + " is out of range for " + std::string(type_name));
        }
        value = value * 10 + digit;
    }
    if (raw.empty()) return fail("invalid value: empty number");
    if (value > max) {
        return fail("invalid value: " + excerpt(raw) + " is out of range for " + std::string(type_name));
    }
    return value;
}

Error Decoder::type_error(const Token& found, std::string_view expected, std::string_view name) const {
    return Error("invalid type: " + std::string(kind_name(found.kind)) + ", expected " + std::string(expected) +
                 " for `" + std::string(name) + "`" + where(found));
}

Error Decoder::value_error(const Token& at, const Error& why, std::string_view name) const {
    return Error(why.message() + " for `" + std::string(name) + "`" + where(at));
}

Status decode_string(Decoder& d, std::string& out, std::string_view name) {
    const Token& t = d.peek();
    if (t.kind != Kind::String) return std::unexpected(d.type_error(t, "a string", name));
    d.take();
    out.assign(d.text(t));
    return {};
}

Status decode_digest(Decoder& d, Sha256Hex& out, std::string_view name) {
    const Token& t = d.peek();
    if (t.kind != Kind::String) return std::unexpected(d.type_error(t, "a string", name));
    if (!is_sha256_hex(d.text(t))) return fail("invalid SHA-256 value for `" + std::string(name) + "`" + d.where(t));
    d.take();
    out = Sha256Hex(d.text(t));
    return {};
}

Status decode_bool(Decoder& d, bool& out, std::string_view name) {
    const Token& t = d.peek();
    if (t.kind != Kind::True && t.kind != Kind::False) return std::unexpected(d.type_error(t, "a boolean", name));
    d.take();
    out = t.kind == Kind::True;
    return {};
}

Status decode_unsigned(Decoder& d, u128& out, u128 max, std::string_view type_name, std::string_view name) {
    const Token& t = d.peek();
    if (t.kind != Kind::Number) {
        return std::unexpected(d.type_error(t, "an unsigned integer (" + std::string(type_name) + ")", name));
    }
    d.take();
    auto v = parse_unsigned(d.text(t), max, type_name);
    if (!v) return std::unexpected(d.value_error(t, v.error(), name));
    out = *v;
    return {};
}

void Writer::unsigned_int(u128 v) {
    value_prefix();
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
        v /= 10;
    } while (v != 0);
    out_.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void Writer::write_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t run = 0;  // start of the pending run of characters that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default:
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xF];
        }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
}

}  // namespace kestrum::json
