/*
 * Turns path text into a RelPath or refuses it, and provides a hash set for spotting repeated
 * paths. Both public validators feed one routine, which checks the encoding, unifies the
 * separators and has the segments checked in order; they differ only in whether percent-escapes
 * are decoded first. A RelPath stores a single string, from which segments, keys and native paths
 * are derived on request. The set is an open-addressing table whose hash and comparison both
 * ignore ASCII case, so it agrees with path_key().
 */
#include "core/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "common/path_text.hpp"

namespace kestrum::core {

namespace {

// Windows' limits: a name of at most 255 UTF-16 units, and a whole path of at most 32,767 of
// them, "\\?\" included. The shortest client directory is a drive's root, "\\?\C:\": a relative
// path longer than what is left fits under none.
constexpr std::size_t kMaxSegmentUnits = 255;
constexpr std::size_t kMaxPathUnits = 32767 - 7;

// Code points from U+10000 up need a surrogate pair in UTF-16, so an emoji counts as two units.
std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Neither slash is listed, because validate_path_rules has already turned '\' into '/' and split
// on it.
bool is_forbidden_char(char32_t c) {
    return is_control(c) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Windows treats these stems as devices whatever follows the first dot. The superscript digits
// ¹ ² ³ count as digits for COM and LPT, so those are devices too; CONIN$ and CONOUT$ open the
// console.
bool is_reserved_stem(std::string_view stem) {
    // Every device name is 3 to 7 bytes long ("COM¹" takes 5).
    if (stem.size() < 3 || stem.size() > 7) return false;
    // Seven bytes are enough only because of the size check above; there is no terminator, so the
    // view below carries the length.
    char upper[7];
    for (std::size_t i = 0; i < stem.size(); ++i) upper[i] = ascii_upper(stem[i]);
    const std::string_view u(upper, stem.size());
    static constexpr std::array<std::string_view, 7> plain = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};
    for (auto name : plain) {
        if (u == name) return true;
    }
    if (u.size() < 4 || (u.substr(0, 3) != "COM" && u.substr(0, 3) != "LPT")) return false;
    // "COM10" leaves "10" here, which is two bytes but no superscript digit, so it is an ordinary
    // name; "COM0" is one too.
    const std::string_view digit = u.substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Checks one segment; `units` is its length in UTF-16 units.
Status check_segment(std::string_view seg, std::string_view original, std::size_t& units) {
    auto refuse = [&](const char* message) { return fail(std::string(message) + std::string(original)); };
    // A doubled or trailing slash ("a//b", "a/") shows up as an empty segment. Refusing it here
    // also makes the seg.back() calls below valid.
    if (seg.empty() || seg == "." || seg == "..") return refuse("path contains an unsafe segment: ");
    units = 0;
    for (std::size_t i = 0; i < seg.size();) {
        const auto c = static_cast<unsigned char>(seg[i]);
        char32_t cp = c;
        if (c < 0x80) {
            ++i;
        } else {
            // Advances i past the whole sequence; the text must already be valid UTF-8, which
            // validate_path_rules checks first.
            cp = next_code_point(seg, i);
        }
        if (is_forbidden_char(cp)) return refuse("path contains invalid Windows characters: ");
        units += utf16_units(cp);
    }
    // Windows drops trailing dots and spaces, so "a.dll." would open "a.dll" under a different
    // key.
    if (seg.back() == '.' || seg.back() == ' ') return refuse("path contains a Windows-normalized suffix: ");
    for (std::size_t i = 0; i + 1 < seg.size(); ++i) {
        if (seg[i] == '~' && seg[i + 1] >= '0' && seg[i + 1] <= '9') {
            return refuse("path looks like an 8.3 short name: ");
        }
    }
    // Without a dot, find returns npos and the stem is the whole segment. "nul.tar.gz" gives "nul"
    // and is refused; ".patcher" gives an empty stem and skips the device test.
    const std::string_view stem = seg.substr(0, seg.find('.'));
    if (!stem.empty() && is_reserved_stem(stem)) return refuse("path contains a reserved Windows name: ");
    if (units > kMaxSegmentUnits) return refuse("path contains a name longer than Windows allows (255 UTF-16 units): ");
    return {};
}

// Simple case folding, Unicode's (statuses C and S), by code point.
struct Fold {
    char32_t from, to;
};
// The rows must be sorted by `from`, since fold_case searches them by bisection.
constexpr Fold kCaseFolds[] = {
#include "core/case_fold_table.inc"
};

char32_t fold_case(char32_t c) {
    if (c < 0x80) return ascii_lower(static_cast<char>(c));
    const auto it = std::lower_bound(std::begin(kCaseFolds), std::end(kCaseFolds), c,
                                     [](const Fold& f, char32_t v) { return f.from < v; });
    // lower_bound gives the first row not below c, which may belong to a later code point; a
    // character without a row of its own folds to itself.
    return it != std::end(kCaseFolds) && it->from == c ? it->to : c;
}

}  // namespace

std::string RelPath::folded_key() const {
    std::string out;
    // Only a first estimate: folding can change a character's length in UTF-8.
    out.reserve(display_.size());
    for (std::size_t i = 0; i < display_.size();) append_utf8(out, fold_case(next_code_point(display_, i)));
    return out;
}

bool RelPath::is_ascii() const {
    return std::all_of(display_.begin(), display_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string RelPath::path_key() const { return ascii_lowercase(display_); }

// The views point into display_, so they must not outlive this RelPath or be kept across a move or
// assignment of it.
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

std::filesystem::path RelPath::native() const { return path_from_utf8(display_).make_preferred(); }

// Appending an absolute path would replace `dir`; this stays below it because validation refuses a
// leading separator and any ':'.
std::filesystem::path RelPath::under(const std::filesystem::path& dir) const { return dir / native(); }

// `text` serves only the messages; the rules are applied to `decoded`, which becomes the stored
// path.
Result<RelPath> validate_path_rules(std::string_view text, std::string decoded) {
    if (!is_valid_utf8(decoded)) return fail("path is not valid UTF-8: " + std::string(text));
    // Runs after decoding, so an escaped backslash separates too: "a%5C..%5Cb" becomes "a/../b"
    // and is refused for its "..". A leading '\' likewise becomes '/' and counts as absolute.
    for (char& c : decoded) {
        if (c == '\\') c = '/';
    }
    if (decoded.empty() || decoded[0] == '/') return fail("path is empty or absolute: " + std::string(text));

    RelPath path;
    std::size_t start = 0;
    std::size_t units = 0;  // of the whole path, separators included
    for (;;) {
        const std::size_t slash = decoded.find('/', start);
        const std::string_view seg =
            std::string_view(decoded).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        std::size_t segment_units = 0;
        KS_TRY(check_segment(seg, text, segment_units));
        units += segment_units;
        if (slash == std::string::npos) break;
        // One unit for the separator: "ab/c" counts 2 + 1 + 1 = 4.
        ++units;
        start = slash + 1;
    }
    if (units > kMaxPathUnits) return fail("path is longer than a Windows client directory can hold: " + std::string(text));
    // Moved only after the loop, because the segment views point into `decoded`.
    path.display_ = std::move(decoded);
    return path;
}

namespace {
std::uint64_t key_hash(std::string_view s) {
    // FNV-1a over the folded bytes, with a final mix so the low bits used for slots are spread.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Texts that equals_ignore_ascii_case treats as equal must hash alike, so the folding here has
    // to match that comparison.
    for (char c : s) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 0x100000001b3ULL;
    return h ^ (h >> 29);
}
}  // namespace

PathKeySet::PathKeySet(std::size_t expected) {
    // The capacity stays a power of two, as find_slot masks instead of dividing. 20 expected paths
    // give 64 slots, and all 20 go in without a grow().
    std::size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    tags_.assign(cap, 0);
    texts_.resize(cap);
}

namespace {
// Tags take the high half of the hash while slots take the low bits, so neighbours in a probe run
// can still be told apart. Setting the low bit keeps a tag from being 0, the mark of a free slot.
std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1U; }
}  // namespace

// Returns the slot holding the path or, if absent, the free slot where it belongs. The loop ends
// only because insert keeps at least half the table free; as nothing is ever removed, a free slot
// proves absence.
std::size_t PathKeySet::find_slot(std::string_view display_path, std::uint64_t hash) const {
    const std::size_t mask = tags_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (tags_[i] == 0) return i;
        if (tags_[i] == tag && equals_ignore_ascii_case(texts_[i], display_path)) return i;
    }
}

void PathKeySet::grow() {
    std::vector<std::uint32_t> old_tags(tags_.size() * 2, 0);
    std::vector<std::string_view> old_texts(texts_.size() * 2);
    // After the swaps the old_ vectors hold the previous contents and the members are the empty,
    // doubled table.
    old_tags.swap(tags_);
    old_texts.swap(texts_);
    for (std::size_t i = 0; i < old_tags.size(); ++i) {
        if (old_tags[i] == 0) continue;
        // The hash is computed again because a tag lacks the low bits that choose the slot.
        const std::size_t slot = find_slot(old_texts[i], key_hash(old_texts[i]));
        tags_[slot] = old_tags[i];
        texts_[slot] = old_texts[i];
    }
}

bool PathKeySet::insert(std::string_view display_path) {
    // Growing comes before the slot is looked up, since it moves the entries. With 16 slots the
    // ninth insert grows the table: (8 + 1) * 2 = 18 > 16.
    if ((count_ + 1) * 2 > tags_.size()) grow();
    const std::uint64_t hash = key_hash(display_path);
    const std::size_t i = find_slot(display_path, hash);
    if (tags_[i] != 0) return false;
    tags_[i] = tag_of(hash);
    texts_[i] = display_path;
    ++count_;
    return true;
}

bool PathKeySet::contains(std::string_view display_path) const {
    return tags_[find_slot(display_path, key_hash(display_path))] != 0;
}

Result<RelPath> validate_relative_path(std::string_view text) { return validate_path_rules(text, percent_decode(text)); }

Result<RelPath> validate_decoded_relative_path(std::string_view text) {
    return validate_path_rules(text, std::string(text));
}

Status check_protected_path(const RelPath& path, const std::optional<std::string>& launcher_exe_name) {
    const std::string_view first = std::string_view(path.display_path()).substr(0, path.display_path().find('/'));
    // Only the first segment is compared, so ".PATCHER/x" is refused at any depth. The file names
    // below are compared with the whole key, so "data/patcher.log" passes.
    const bool internal = equals_ignore_ascii_case(first, kInternalDirName);
    const std::string key = path.path_key();
    if (internal || key == kLogFileName || key == kConfigFileName || key == kUpdaterName ||
        (launcher_exe_name && key == *launcher_exe_name)) {
        return fail("manifest targets a protected patcher path: " + path.display_path());
    }
    return {};
}

}  // namespace kestrum::core
