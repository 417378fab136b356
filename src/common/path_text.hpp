#pragma once
// Paths and UTF-8 text. Every name inside the program is UTF-8; a path is made from such text and
// read back as such text only here. Building a std::filesystem::path from a plain std::string
// would, on Windows, read the bytes in the ANSI code page ("Über" would become "Ã\x9cber").
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The path with '/' separators, for messages and stored documents.
inline std::string generic_path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace kestrum
