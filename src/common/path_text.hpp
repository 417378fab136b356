#pragma once
// Paths and UTF-8 text. Every name inside the program is UTF-8; a path is made from such text and
// read back as such text only here. Building a std::filesystem::path from a plain std::string
// would, on Windows, read the bytes in the ANSI code page ("Über" would become "Ã\x9cber").
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace kestrum {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

namespace path_text_detail {

// A Windows name may hold UTF-16 that is not valid (a lone surrogate), which the library's
// conversion refuses with an exception: such a unit becomes U+FFFD, as a message can show it.
inline std::string utf8_from_utf16_lossy(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    const auto put = [&out](char32_t c) { append_utf8(out, c); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(text[i]));
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size()) {
            const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(text[i + 1]));
            if (next >= 0xDC00 && next < 0xE000) {
                put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        put(unit >= 0xD800 && unit < 0xE000 ? char32_t{0xFFFD} : unit);
    }
    return out;
}

template <class Path>
std::string to_utf8(const Path& path, bool generic) {
    if constexpr (sizeof(typename Path::value_type) == 2) {
        std::wstring text = path.native();
        if (generic) {
            for (auto& c : text) {
                if (c == L'\\') c = L'/';
            }
        }
        return utf8_from_utf16_lossy(text);
    } else {
        return generic ? path.generic_string() : path.native();
    }
}

}  // namespace path_text_detail

inline std::string path_to_utf8(const std::filesystem::path& path) { return path_text_detail::to_utf8(path, false); }

namespace path_text_detail {

template <class Path>
bool is_text(const Path& path) {
    if constexpr (sizeof(typename Path::value_type) == 2) {
        const auto& text = path.native();
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto unit = static_cast<std::uint16_t>(text[i]);
            if (unit < 0xD800 || unit >= 0xE000) continue;
            if (unit >= 0xDC00 || i + 1 == text.size()) return false;
            const auto next = static_cast<std::uint16_t>(text[++i]);
            if (next < 0xDC00 || next >= 0xE000) return false;
        }
        return true;
    } else {
        return is_valid_utf8(path.native());
    }
}

}  // namespace path_text_detail

// The path with '/' separators, for messages and stored documents.
inline std::string generic_path_to_utf8(const std::filesystem::path& path) {
    return path_text_detail::to_utf8(path, true);
}

// Whether a path is text at all: valid UTF-16 where names are wide, valid UTF-8 elsewhere.
inline bool path_is_text(const std::filesystem::path& path) { return path_text_detail::is_text(path); }

}  // namespace kestrum
