/*
 * Turns untrusted path text into a RelPath that stays below whatever directory it is joined to.
 * The text is decoded once, its separators are unified, and each segment is then checked against
 * the names Windows would refuse or read as something else. Only validate_relative_path fills in
 * the text, so code holding a validated RelPath need not check it again; protection of the
 * launcher's own files is a separate, later step.
 */
#include "patcher/paths.hpp"

#include <array>

#include "common/text.hpp"

namespace kestrum::patcher {

namespace {

bool is_forbidden_char(char32_t c) {
    // Neither slash is listed, because the caller has already split the text at both.
    return is_control(c) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Windows treats these stems as devices whatever follows the first dot. The superscript digits
// ¹ ² ³ count as digits for COM and LPT, so those are devices too.
bool is_reserved_stem(std::string_view stem) {
    std::string upper;
    upper.reserve(stem.size());
    for (char c : stem) upper += ascii_upper(c);
    static constexpr std::array<std::string_view, 5> plain = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (auto name : plain) {
        if (upper == name) return true;
    }
    const std::string_view u = upper;
    if (u.size() < 4 || (u.substr(0, 3) != "COM" && u.substr(0, 3) != "LPT")) return false;
    // "COM1" leaves "1" and is reserved, while "COM0" and "COM10" are not. A superscript digit
    // takes two bytes in UTF-8, so it is compared as a string.
    const std::string_view digit = u.substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

Status check_segment(std::string_view seg, std::string_view original) {
    auto refuse = [&](const char* message) { return fail(std::string(message) + std::string(original)); };
    // "a//b" and "a/" both produce an empty segment and are refused here.
    if (seg.empty() || seg == "." || seg == "..") return refuse("path contains an unsafe segment: ");
    for (std::size_t i = 0; i < seg.size();) {
        if (is_forbidden_char(next_code_point(seg, i))) return refuse("path contains invalid Windows characters: ");
    }
    // Windows drops trailing dots and spaces, so "a.dll." would open "a.dll" under a different
    // path key.
    if (seg.back() == '.' || seg.back() == ' ') return refuse("path contains a Windows-normalized suffix: ");
    for (std::size_t i = 0; i + 1 < seg.size(); ++i) {
        // Refused anywhere in the segment: "PROGRA~1" could reach a long-named directory under a
        // second key. "a~b" passes.
        if (seg[i] == '~' && seg[i + 1] >= '0' && seg[i + 1] <= '9') {
            return refuse("path looks like an 8.3 short name: ");
        }
    }
    // Without a dot the stem is the whole segment; "nul.tar.gz" gives "nul". A leading dot gives
    // an empty stem, which is no device.
    const std::string_view stem = seg.substr(0, seg.find('.'));
    if (!stem.empty() && is_reserved_stem(stem)) return refuse("path contains a reserved Windows name: ");
    return {};
}

}  // namespace

std::string RelPath::path_key() const { return ascii_lowercase(display_); }

// The views point into display_, so they must not outlive this object or a change to it.
std::vector<std::string_view> RelPath::segments() const {
    std::vector<std::string_view> out;
    const std::string_view d = display_;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = d.find('/', start);
        out.push_back(d.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

std::filesystem::path RelPath::native() const { return std::filesystem::path(display_).make_preferred(); }

// With an absolute right side, operator/ would discard dir; validation has refused a leading slash
// and any colon.
std::filesystem::path RelPath::under(const std::filesystem::path& dir) const { return dir / native(); }

Result<RelPath> validate_relative_path(std::string_view text) {
    // Decoding comes before every check, so "%2e%2e/x" is judged as "../x" and refused. Escapes
    // can also yield arbitrary bytes, which is why UTF-8 is tested afterwards.
    std::string decoded = percent_decode(text);
    if (!is_valid_utf8(decoded)) return fail("path is not valid UTF-8: " + std::string(text));
    for (char& c : decoded) {
        if (c == '\\') c = '/';
    }
    if (decoded.empty() || decoded[0] == '/') return fail("path is empty or absolute: " + std::string(text));

    RelPath path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = decoded.find('/', start);
        const std::string_view seg =
            std::string_view(decoded).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        KS_TRY(check_segment(seg, text));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Moved only after the loop, since each segment was a view into this string.
    path.display_ = std::move(decoded);
    return path;
}

Status check_protected_path(const RelPath& path, const std::optional<std::string>& launcher_exe_name) {
    const std::string_view first = std::string_view(path.display_path()).substr(0, path.display_path().find('/'));
    const bool internal = equals_ignore_ascii_case(first, ".patcher");
    const std::string key = path.path_key();
    // The whole key is compared, so "bin/patcher.log" passes, while ".Patcher/x" is caught by its
    // first segment.
    if (internal || key == "patcher.log" || key == "patcher-config.json" || key == "swapling.exe" ||
        (launcher_exe_name && key == *launcher_exe_name)) {
        return fail("manifest targets a protected patcher path: " + path.display_path());
    }
    return {};
}

}  // namespace kestrum::patcher
