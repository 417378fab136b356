/*
 * Reads version text of the form major.minor.patch with optional -pre and +build parts, writes it
 * back, and orders two versions. Parsing is one left-to-right pass: a shared byte position is
 * handed from helper to helper, each leaving it on the first character it did not consume, and the
 * first error ends the pass. Comparison goes field by field and splits the stored pre-release and
 * build text into identifiers only when it reaches them.
 */
#include "common/semver.hpp"

#include <algorithm>
#include <vector>

namespace kestrum {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for an empty segment, so that is compared as text rather than as a number.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// The position is a zero-based byte offset into the whole text.
std::string describe(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return "unexpected end of input";
    return "unexpected character '" + std::string(1, text[pos]) + "' at position " + std::to_string(pos);
}

Result<std::uint64_t> parse_number(std::string_view text, std::size_t& pos, const char* what) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return fail(describe(text, pos) + " while parsing " + what + " version number");
    const std::string_view digits = text.substr(start, pos - start);
    if (digits.size() > 1 && digits[0] == '0') return fail(std::string("invalid leading zero in ") + what + " version number");
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 a next
        // digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
        // 1844674407370955160 and fails.
        if (v > (UINT64_MAX - d) / 10) return fail(std::string("value of ") + what + " version number exceeds u64::MAX");
        v = v * 10 + d;
    }
    return v;
}

// Dot-separated identifiers up to '+' or the end; pre-release numbers may not have leading zeros.
Result<std::string> parse_identifiers(std::string_view text, std::size_t& pos, bool pre) {
    const char* what = pre ? "pre-release identifier" : "build metadata";
    const std::size_t start = pos;
    for (;;) {
        const std::size_t seg = pos;
        while (pos < text.size() && is_ident_char(text[pos])) ++pos;
        const std::string_view ident = text.substr(seg, pos - seg);
        // Also reached after a trailing dot: "1.0.0-a." loops once more and finds nothing at the
        // end.
        if (ident.empty()) {
            if (pos < text.size() && text[pos] != '.' && text[pos] != '+') {
                return fail(describe(text, pos) + " in " + what);
            }
            return fail(std::string("empty identifier segment in ") + what);
        }
        // "01" is refused, but "0" and "0a" pass; build metadata may hold "01".
        if (pre && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
            return fail("invalid leading zero in pre-release identifier");
        }
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            continue;
        }
        // Any other character is left to the caller: "1.0.0-a_b" yields "a" and parse_semver then
        // reports '_' at position 7.
        break;
    }
    return std::string(text.substr(start, pos - start));
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    // No text means no identifiers, not one empty identifier.
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

template <class T>
int cmp(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Numeric identifiers of any length: leading zeros disregarded, then the shorter text first,
// then by digits.
int compare_numeric(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        const std::size_t nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    const std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return cmp(sa.size(), sb.size());
    if (int c = cmp(sa, sb); c != 0) return c;
    // Equal values still differ by their zeros: "7" sorts before "07", so different text never
    // compares equal.
    return cmp(a.size(), b.size());
}

int compare_identifier_lists(std::string_view a, std::string_view b) {
    const auto la = split_dots(a), lb = split_dots(b);
    for (std::size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
        const bool na = all_digits(la[i]), nb = all_digits(lb[i]);
        int c;
        if (na && nb) c = compare_numeric(la[i], lb[i]);
        else if (na != nb) c = na ? -1 : 1;  // numeric identifiers come first
        else c = cmp(la[i], lb[i]);          // bytes
        if (c != 0) return c;
    }
    // With a common prefix the shorter list comes first: "alpha" before "alpha.1".
    return cmp(la.size(), lb.size());
}

}  // namespace

// Gives back the exact text of a parsed version, since parsing refuses leading zeros in the three
// numbers.
std::string SemVersion::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

Result<SemVersion> parse_semver(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    SemVersion v;
    std::size_t pos = 0;
    KS_TRY_ASSIGN(v.major, parse_number(text, pos, "major"));
    if (pos >= text.size() || text[pos] != '.') return fail(describe(text, pos) + " after major version number");
    ++pos;
    KS_TRY_ASSIGN(v.minor, parse_number(text, pos, "minor"));
    if (pos >= text.size() || text[pos] != '.') return fail(describe(text, pos) + " after minor version number");
    ++pos;
    KS_TRY_ASSIGN(v.patch, parse_number(text, pos, "patch"));
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        KS_TRY_ASSIGN(v.pre, parse_identifiers(text, pos, true));
    }
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
        KS_TRY_ASSIGN(v.build, parse_identifiers(text, pos, false));
    }
    if (pos < text.size()) {
        // A returned identifier list is never empty, so non-empty fields show which part was
        // parsed last.
        const char* after = !v.build.empty() ? "build metadata" : !v.pre.empty() ? "pre-release identifier"
                                                                                 : "patch version number";
        return fail(describe(text, pos) + " after " + after);
    }
    return v;
}

int compare_semver(const SemVersion& a, const SemVersion& b) {
    if (int c = cmp(a.major, b.major); c != 0) return c;
    if (int c = cmp(a.minor, b.minor); c != 0) return c;
    if (int c = cmp(a.patch, b.patch); c != 0) return c;
    // A pre-release sorts before its release: 1.0.0-rc.1 is less than 1.0.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifier_lists(a.pre, b.pre); c != 0) return c;
    // The reverse of the pre-release rule: 1.0.0 sorts before 1.0.0+1. SemVer precedence ignores
    // build metadata, but here it breaks ties, so a result of 0 means the build text matches too.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifier_lists(a.build, b.build);
}

}  // namespace kestrum
