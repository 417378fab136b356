/*
 * Checks that hex is written in lower case, read in either case, and refused with a message naming
 * the fault.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Hex, RoundTripAndErrors) {
    const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0xff, 0x10};
    EXPECT_EQ(hex_encode(bytes), "00abff10");
    EXPECT_EQ(*hex_decode("00ABfF10"), bytes);
    EXPECT_TRUE(hex_decode("")->empty());
    EXPECT_EQ(hex_decode("abc").error().message(), "odd number of digits");
    // Positions count from zero, and whitespace is not skipped.
    EXPECT_EQ(hex_decode("0g").error().message(), "invalid character 'g' at position 1");
    EXPECT_EQ(hex_decode(" 00").error().message(), "invalid character ' ' at position 0");
}

}  // namespace
}  // namespace kestrum
