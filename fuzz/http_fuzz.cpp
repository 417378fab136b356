// Response headers as the transport reads them, line by line (input lines end with '\n'), and the
// Content-Range check of a 206 answer: field names come out in lower case, values trimmed, status
// codes only from three digits; a Content-Range is accepted exactly when it reads
// "bytes FIRST-LAST/TOTAL" in plain decimal for the range asked.
#include <algorithm>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "transfer/download.hpp"
#include "transfer/http.hpp"

namespace {

using namespace kestrum;
using transfer::HeaderLine;

// Cuts the input into lines, has each one parsed, and compares the parser's classification with
// the raw text in check_line. Fields gather in one response head, which a new status line empties.
// The Content-Range left at the end is read a second time by the small reader here, and
// content_range_matches must agree with it, both on the range as read and on two altered ones.
struct Range {
    std::uint64_t first = 0, last = 0, total = 0;
};

// Plain decimal without sign or leading zero, as std::to_string writes it.
std::optional<std::uint64_t> decimal(std::string_view s) {
    // The largest 64-bit value has 20 digits, so longer text cannot fit. "0" passes, "007" does
    // not.
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    // The sum needs more than 64 bits: 18446744073709551616 has 20 digits and would wrap to 0
    // instead of being refused below.
    json::u128 v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > UINT64_MAX) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// "bytes FIRST-LAST/TOTAL", read independently of the check under test.
std::optional<Range> read_content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    // For "0-99/100" the dash is at 1 and the slash at 4, giving "0", "99" and "100". A second
    // dash, as in "0--5/10", ends up in a number and decimal refuses it.
    const std::size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = decimal(v.substr(0, dash));
    const auto last = decimal(v.substr(dash + 1, slash - dash - 1));
    const auto total = decimal(v.substr(slash + 1));
    if (!first || !last || !total) return std::nullopt;
    // The numbers are not compared with each other, so "bytes 9-3/5" is also a readable range.
    return Range{*first, *last, *total};
}

void check_line(std::string_view raw, const HeaderLine& line) {
    std::string_view bare = raw;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    switch (line.kind) {
        case HeaderLine::Kind::StatusLine:
            FUZZ_CHECK(bare.starts_with("HTTP/") && line.status >= 0 && line.status <= 999, bare);
            // Status 0 stands for a status line without a usable code, so there are no digits to
            // look for.
            if (line.status != 0) {
                // Rebuilds the code with its leading blank and zeros: 204 becomes " 204", 7
                // becomes " 007".
                const std::string code = {' ', static_cast<char>('0' + line.status / 100),
                                          static_cast<char>('0' + line.status / 10 % 10),
                                          static_cast<char>('0' + line.status % 10)};
                FUZZ_CHECK(bare.find(code) != std::string_view::npos, bare);
            }
            break;
        case HeaderLine::Kind::End:
            FUZZ_CHECK(bare.empty(), bare);
            break;
        case HeaderLine::Kind::Field:
            FUZZ_CHECK(!line.name.empty() && line.name.find(':') == std::string::npos, bare);
            FUZZ_CHECK(ascii_lowercase(line.name) == line.name, line.name);
            // The colon must directly follow the name, which also keeps the substr below within
            // the line.
            FUZZ_CHECK(ascii_lowercase(bare).starts_with(line.name + ":"), bare);
            {
                // The value is what follows the colon, blanks around it aside.
                std::string_view rest = bare.substr(line.name.size() + 1);
                // On an all-blank value the search gives npos, and min turns that into removing
                // everything.
                rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
                const std::size_t last = rest.find_last_not_of(" \t");
                rest = rest.substr(0, last == std::string_view::npos ? 0 : last + 1);
                FUZZ_CHECK(rest == line.value, bare);
            }
            break;
        case HeaderLine::Kind::Other:
            FUZZ_CHECK(!bare.starts_with("HTTP/") && !bare.empty(), bare);
            // A colon is allowed here only in front, where the field name would be empty.
            FUZZ_CHECK(bare.find(':') == std::string_view::npos || bare.front() == ':', bare);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    transfer::ResponseHead head;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // The line keeps its '\n'. A last line without one is taken whole, so every pass removes
        // at least one byte.
        const std::string_view raw = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(raw.size());
        HeaderLine line = transfer::parse_header_line(raw);
        // Must run before the name and value are moved into the head.
        check_line(raw, line);
        if (line.kind == HeaderLine::Kind::StatusLine) head.headers.clear();
        if (line.kind == HeaderLine::Kind::Field) head.headers.emplace_back(std::move(line.name), std::move(line.value));
    }

    const std::string value = transfer::sanitized_header(head.header("content-range"));
    const std::optional<Range> read = read_content_range(value);
    // Without a readable value some valid range is still asked for, and the answer must then be
    // no.
    const Range asked = read.value_or(Range{0, 99, 100});
    FUZZ_CHECK(transfer::content_range_matches(head, asked.first, asked.last, asked.total) == read.has_value(), value);
    if (read) {
        FUZZ_CHECK(!transfer::content_range_matches(head, asked.first + 1, asked.last, asked.total), value);
        // Flipping the lowest bit always gives another total, 100 to 101 or 101 to 100, and cannot
        // overflow.
        FUZZ_CHECK(!transfer::content_range_matches(head, asked.first, asked.last, asked.total ^ 1), value);
    }
    return 0;
}
