// The Windows shell's choice of a window icon out of the embedded .ico file.
#include "shell/win32/ico.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum::shell::win32 {
namespace {

struct Entry {
    int width;  // 256 is written as 0
    int bits;
    std::size_t length;
};

// An .ico file with the entries' images one after another, each filled with its index.
std::vector<unsigned char> ico(const std::vector<Entry>& entries) {
    std::vector<unsigned char> out{0, 0, 1, 0, static_cast<unsigned char>(entries.size()), 0};
    std::size_t offset = 6 + 16 * entries.size();
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    for (const auto& e : entries) {
        out.push_back(static_cast<unsigned char>(e.width == 256 ? 0 : e.width));
        out.push_back(static_cast<unsigned char>(e.width == 256 ? 0 : e.width));
        out.insert(out.end(), {0, 0, 1, 0, static_cast<unsigned char>(e.bits), 0});
        put32(static_cast<std::uint32_t>(e.length));
        put32(static_cast<std::uint32_t>(offset));
        offset += e.length;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) out.insert(out.end(), entries[i].length, static_cast<unsigned char>(i));
    return out;
}

TEST(WindowIcon, PicksTheSmallestImageThatIsLargeEnough) {
    const std::vector<Entry> set{{16, 32, 10}, {32, 8, 11}, {32, 32, 12}, {48, 32, 13}, {256, 32, 14}};
    const auto file = ico(set);
    const struct {
        int wanted;
        int size, bits;
        unsigned char index;
    } cases[] = {
        {32, 32, 32, 2},   // exact size: the one with most colours
        {20, 32, 32, 2},   // the next size up
        {100, 256, 32, 4}, // 0 in the file means 256
        {300, 256, 32, 4}, // none large enough: the largest
        {1, 16, 32, 0},
    };
    for (const auto& c : cases) {
        const auto image = pick_ico_image(file, c.wanted);
        ASSERT_TRUE(image) << c.wanted;
        EXPECT_EQ(image->size, c.size) << c.wanted;
        EXPECT_EQ(image->bits, c.bits) << c.wanted;
        EXPECT_EQ(image->bytes.size(), set[c.index].length) << c.wanted;
        EXPECT_EQ(image->bytes.front(), c.index) << c.wanted;
    }
}

TEST(WindowIcon, RefusesMalformedFiles) {
    auto past_the_end = ico({{32, 32, 10}});
    past_the_end.resize(past_the_end.size() - 1);
    const std::vector<unsigned char> cursor{0, 0, 2, 0, 1, 0};
    const std::vector<unsigned char> empty_directory{0, 0, 1, 0, 0, 0};
    for (const auto& file : {past_the_end, cursor, empty_directory, std::vector<unsigned char>{}}) {
        EXPECT_FALSE(pick_ico_image(file, 32));
    }
}

}  // namespace
}  // namespace kestrum::shell::win32
