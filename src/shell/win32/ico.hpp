#pragma once
// Picks one image out of an .ico file for a wanted size, without any system call, so the choice is
// testable anywhere.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrum::shell::win32 {

struct IcoImage {
    std::span<const unsigned char> bytes;  // a BMP-style DIB or a PNG, as CreateIconFromResourceEx takes
    int size = 0;                          // width in pixels (0 in the file means 256)
    int bits = 0;
};

// The smallest image at least `wanted` pixels wide, else the largest; among equal sizes the most
// colours. Nothing when the file is malformed or an entry points outside it.
inline std::optional<IcoImage> pick_ico_image(std::span<const unsigned char> ico, int wanted) {
    const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(ico[at] | (ico[at + 1] << 8)); };
    const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return std::nullopt;
    const std::size_t count = u16(4);
    if (count == 0 || ico.size() < 6 + 16 * count) return std::nullopt;
    std::optional<IcoImage> best;
    const auto better = [wanted](const IcoImage& a, const IcoImage& b) {
        const bool a_fits = a.size >= wanted, b_fits = b.size >= wanted;
        if (a_fits != b_fits) return a_fits;
        if (a.size != b.size) return a_fits ? a.size < b.size : a.size > b.size;
        return a.bits > b.bits;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t length = u32(entry + 8), offset = u32(entry + 12);
        if (length == 0 || offset > ico.size() || length > ico.size() - offset) return std::nullopt;
        IcoImage image{ico.subspan(offset, length), ico[entry] == 0 ? 256 : ico[entry], static_cast<int>(u16(entry + 6))};
        if (!best || better(image, *best)) best = image;
    }
    return best;
}

}  // namespace kestrum::shell::win32
