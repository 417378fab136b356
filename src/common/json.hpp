#pragma once
// Strict JSON for every document the launcher reads or writes.
//
// Reading: unknown members are ignored; a repeated member, a missing required member, a value of
// the wrong type and anything but white space after the document are errors; an object may also be
// written as an array of its values in declaration order. Unsigned integers must be written without
// sign, fraction or exponent and must fit their type. Strings must be valid UTF-8.
//
// Writing: compact, members in declaration order, unset std::optional members omitted.
//
// A type takes part by declaring its members once:
//   struct PatchFile {
//       std::string file_name; std::uint64_t size = 0; std::string hash;
//       static constexpr auto json_fields() {
//           return std::tuple{json::req("fileName", &PatchFile::file_name), ...};
//       }
//   };
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/sha256.hpp"

namespace kestrum::json {

__extension__ typedef unsigned __int128 u128;

// ---- declaring members ---------------------------------------------------------------------

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    bool required;
};

// A member that must be present.
template <class T, class M>
constexpr Field<T, M> req(std::string_view name, M T::*member) { return {name, member, true}; }
// A member that may be absent; it then keeps the value the object was constructed with.
template <class T, class M>
constexpr Field<T, M> opt(std::string_view name, M T::*member) { return {name, member, false}; }

template <class T>
concept Described = requires { T::json_fields(); };

// A described type that is always written, and only read, as the array of its values.
template <class T>
concept ArrayOnly = Described<T> && requires { requires T::json_array_only; };

// Objects and arrays nested deeper than this are refused; the launcher's documents need a few.
inline constexpr std::size_t kMaxNesting = 256;

// ---- the parsed token tape -----------------------------------------------------------------

enum class Kind : std::uint8_t { Null, False, True, Number, String, Key, Object, Array, End };

struct Token {
    Kind kind;
    std::uint32_t a;    // String/Key/Number: offset of the text in the buffer; Object/Array: index of its End
    std::uint32_t b;    // String/Key/Number: length; Object/Array: element or member count
    std::uint32_t pos;  // source offset just after the token, for messages
};

class Tape {
public:
    // The text, parsed in place: strings are unescaped where they stand, so positions in messages
    // come from the newlines recorded beforehand.
    std::string buffer;
    std::vector<std::uint32_t> newlines;  // offsets of the source's line feeds
    std::vector<Token> tokens;

    std::string_view text(const Token& t) const { return {buffer.data() + t.a, t.b}; }
    // " at line L column C" for a source offset (1-based line and byte column).
    std::string where(std::uint32_t pos) const;
};

// Parses the whole text into a tape; syntax errors, invalid UTF-8 and trailing characters fail here.
Result<Tape> parse(std::string_view text);
// The same, taking over the text instead of copying it: large documents are not held twice.
Result<Tape> parse_owned(std::string text);

// Unsigned integer from raw number text, with the reasons a value is refused.
Result<u128> parse_unsigned(std::string_view raw, u128 max, std::string_view type_name);

// ---- decoding ------------------------------------------------------------------------------

class Decoder {
public:
    explicit Decoder(const Tape& tape) : tape_(tape) {}

    const Token& peek() const { return tape_.tokens[i_]; }
    const Token& take() { return tape_.tokens[i_++]; }
    // Skips the value at the cursor, however deep.
    void skip() {
        const Token& t = tape_.tokens[i_];
        i_ = (t.kind == Kind::Object || t.kind == Kind::Array) ? t.a + 1 : i_ + 1;
    }
    std::string_view text(const Token& t) const { return tape_.text(t); }
    std::string where(const Token& t) const { return tape_.where(t.pos); }

    // "invalid type: string, expected a boolean for `name` at line L column C"
    Error type_error(const Token& found, std::string_view expected, std::string_view name) const;
    Error value_error(const Token& at, const Error& why, std::string_view name) const;

private:
    const Tape& tape_;
    std::size_t i_ = 0;
};

template <class T>
Status decode(Decoder& d, T& out, std::string_view name);

Status decode_string(Decoder& d, std::string& out, std::string_view name);
// 64 hexadecimal digits, or "invalid SHA-256 value for `name`".
Status decode_digest(Decoder& d, Sha256Hex& out, std::string_view name);
Status decode_bool(Decoder& d, bool& out, std::string_view name);
Status decode_unsigned(Decoder& d, u128& out, u128 max, std::string_view type_name, std::string_view name);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
// Read only: its members would be written in no particular order.
template <class T>
struct is_string_hash_map : std::false_type {};
template <class T, class H, class E, class A>
struct is_string_hash_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
constexpr bool is_unsigned_v =
    std::is_same_v<T, u128> || (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>);

template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, u128>) return "u128";
    else if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
}

template <class T>
Status decode_struct(Decoder& d, T& out, std::string_view name) {
    constexpr auto fields = T::json_fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    static_assert(count <= 64, "at most 64 members");

    const Token& open = d.peek();
    if (open.kind == Kind::Array) {
        d.take();
        const std::uint32_t n = open.b;
        if (n > count) {
            return fail("invalid length " + std::to_string(n) + ", expected at most " + std::to_string(count) +
                        " elements for `" + std::string(name) + "`" + d.where(open));
        }
        Status st;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (!st) return;
                     if (index < n) {
                         st = decode(d, out.*(f.member), f.name);
                     } else if (f.required) {
                         st = fail("missing field `" + std::string(f.name) + "`" + d.where(open));
                     }
                     ++index;
                 }()),
                 ...);
            },
            fields);
        if (!st) return st;
        d.take();  // End
        return {};
    }
    if (open.kind != Kind::Object || ArrayOnly<T>) {
        return std::unexpected(d.type_error(open, ArrayOnly<T> ? "an array" : "an object", name));
    }
    d.take();

    std::uint64_t seen = 0;
    while (d.peek().kind == Kind::Key) {
        const Token& key = d.take();
        const std::string_view k = d.text(key);
        Status st;
        bool matched = false;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (!matched && f.name == k) {
                         matched = true;
                         const std::uint64_t bit = std::uint64_t{1} << index;
                         if (seen & bit) {
                             st = fail("duplicate field `" + std::string(k) + "`" + d.where(key));
                         } else {
                             seen |= bit;
                             st = decode(d, out.*(f.member), f.name);
                         }
                     }
                     ++index;
                 }()),
                 ...);
            },
            fields);
        if (!matched) d.skip();
        if (!st) return st;
    }
    const Token& end = d.take();
    Status st;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 if (st && f.required && !(seen & (std::uint64_t{1} << index))) {
                     st = fail("missing field `" + std::string(f.name) + "`" + d.where(end));
                 }
                 ++index;
             }()),
             ...);
        },
        fields);
    return st;
}

}  // namespace detail

template <class T>
Status decode(Decoder& d, T& out, std::string_view name) {
    if constexpr (std::is_same_v<T, std::string>) {
        return decode_string(d, out, name);
    } else if constexpr (std::is_same_v<T, Sha256Hex>) {
        return decode_digest(d, out, name);
    } else if constexpr (std::is_same_v<T, bool>) {
        return decode_bool(d, out, name);
    } else if constexpr (detail::is_unsigned_v<T>) {
        u128 v = 0;
        KS_TRY(decode_unsigned(d, v, static_cast<u128>(static_cast<T>(~T{0})), detail::unsigned_name<T>(), name));
        out = static_cast<T>(v);
        return {};
    } else if constexpr (detail::is_optional<T>::value) {
        if (d.peek().kind == Kind::Null) {
            d.take();
            out.reset();
            return {};
        }
        typename T::value_type v{};
        KS_TRY(decode(d, v, name));
        out = std::move(v);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        const Token& open = d.peek();
        if (open.kind != Kind::Array) return std::unexpected(d.type_error(open, "an array", name));
        d.take();
        out.clear();
        out.reserve(open.b);
        for (std::uint32_t i = 0; i < open.b; ++i) {
            out.emplace_back();
            KS_TRY(decode(d, out.back(), name));
        }
        d.take();
        return {};
    } else if constexpr (detail::is_string_map<T>::value || detail::is_string_hash_map<T>::value) {
        const Token& open = d.peek();
        if (open.kind != Kind::Object) return std::unexpected(d.type_error(open, "an object", name));
        d.take();
        out.clear();
        if constexpr (detail::is_string_hash_map<T>::value) out.reserve(open.b);
        while (d.peek().kind == Kind::Key) {
            const Token& key = d.take();
            auto [it, inserted] = out.try_emplace(std::string(d.text(key)));
            if (!inserted) return fail("duplicate field `" + it->first + "`" + d.where(key));
            KS_TRY(decode(d, it->second, it->first));
        }
        d.take();
        return {};
    } else if constexpr (Described<T>) {
        return detail::decode_struct(d, out, name);
    } else {
        static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
}

// Parses a whole document into a value. `name` names the top-level value in messages.
template <class T>
Result<T> decode_tape(const Tape& tape, std::string_view name) {
    Decoder d(tape);
    T out{};
    KS_TRY(decode(d, out, name));
    return out;
}

template <class T>
Result<T> from_json(std::string_view text, std::string_view name = "document") {
    KS_TRY_ASSIGN(const Tape tape, parse(text));
    return decode_tape<T>(tape, name);
}

// For large documents: the text is taken over rather than copied.
template <class T>
Result<T> from_json_owned(std::string text, std::string_view name = "document") {
    KS_TRY_ASSIGN(const Tape tape, parse_owned(std::move(text)));
    return decode_tape<T>(tape, name);
}

// ---- writing -------------------------------------------------------------------------------

// A small compact writer; strings are escaped as JSON requires and otherwise written as they are.
class Writer {
public:
    void begin_object() { value_prefix(); out_ += '{'; first_ = true; }
    void end_object() { out_ += '}'; first_ = false; }
    void begin_array() { value_prefix(); out_ += '['; first_ = true; }
    void end_array() { out_ += ']'; first_ = false; }
    void key(std::string_view k) {
        if (!first_) out_ += ',';
        write_string(k);
        out_ += ':';
        after_key_ = true;
    }
    void string(std::string_view s) { value_prefix(); write_string(s); }
    void boolean(bool b) { value_prefix(); out_ += b ? "true" : "false"; }
    void unsigned_int(u128 v);
    void raw(std::string_view json) { value_prefix(); out_ += json; }

    std::string take() { return std::move(out_); }
    const std::string& str() const { return out_; }

private:
    void value_prefix() {
        if (after_key_) {
            after_key_ = false;
        } else if (!first_) {
            out_ += ',';
        }
        first_ = false;
    }
    void write_string(std::string_view s);

    std::string out_;
    bool first_ = true;
    bool after_key_ = false;
};

template <class T>
void encode(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                  std::is_same_v<T, Sha256Hex>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (detail::is_unsigned_v<T>) {
        w.unsigned_int(static_cast<u128>(v));
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) encode(w, e);
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        // std::map orders std::string keys by unsigned bytes, the order the files promise.
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            encode(w, e);
        }
        w.end_object();
    } else if constexpr (ArrayOnly<T>) {
        w.begin_array();
        std::apply([&](const auto&... f) { (encode(w, v.*(f.member)), ...); }, T::json_fields());
        w.end_array();
    } else if constexpr (Described<T>) {
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     const auto& m = v.*(f.member);
                     if constexpr (detail::is_optional<std::remove_cvref_t<decltype(m)>>::value) {
                         if (!m) return;
                         w.key(f.name);
                         encode(w, *m);
                     } else {
                         w.key(f.name);
                         encode(w, m);
                     }
                 }()),
                 ...);
            },
            T::json_fields());
        w.end_object();
    } else {
        static_assert(sizeof(T) == 0, "type cannot be written as JSON");
    }
}

template <class T>
std::string to_json(const T& v) {
    Writer w;
    encode(w, v);
    return w.take();
}

}  // namespace kestrum::json
