#include "common/LittleEndian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Each value with its bytes as they stand in a file, least significant first.
struct Case {
    std::uint64_t value;
    std::array<unsigned char, 8> bytes;
};

constexpr Case kCases[] = {
    {0x0000000000000000ull, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x0000000000000001ull, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x0807060504030201ull, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {0x00000000000000ffull, {0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x0000000000008000ull, {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x0000000080000000ull, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}},
    {0x8000000000000000ull, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {0xfedcba9876543210ull, {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}},
    {0xffffffffffffffffull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

// Every width, at every offset within a word, so that a helper which assumed
// alignment (or the host's byte order) shows here, and under UBSan.
TEST(LittleEndian, EncodesAndDecodesEveryWidthAtEveryOffset) {
    for (const Case& c : kCases) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(testing::Message() << std::hex << "value 0x" << c.value << " offset " << offset);
            unsigned char buffer[24];
            std::memset(buffer, 0xA5, sizeof buffer);
            unsigned char* at = buffer + offset;

            le::EncodeFixed16(at, static_cast<std::uint16_t>(c.value));
            EXPECT_EQ(0, std::memcmp(at, c.bytes.data(), 2));
            EXPECT_EQ(le::DecodeFixed16(at), static_cast<std::uint16_t>(c.value));

            le::EncodeFixed32(at, static_cast<std::uint32_t>(c.value));
            EXPECT_EQ(0, std::memcmp(at, c.bytes.data(), 4));
            EXPECT_EQ(le::DecodeFixed32(at), static_cast<std::uint32_t>(c.value));

            le::EncodeFixed64(at, c.value);
            EXPECT_EQ(0, std::memcmp(at, c.bytes.data(), 8));
            EXPECT_EQ(le::DecodeFixed64(at), c.value);

            // Nothing around the field is touched.
            for (std::size_t i = 0; i < sizeof buffer; ++i) {
                if (i < offset || i >= offset + 8) {
                    EXPECT_EQ(buffer[i], 0xA5) << "byte " << i;
                }
            }
        }
    }
}

// The formats carry signed fields (the report's int32s) through the unsigned
// helpers; negative values must come back whole.
TEST(LittleEndian, SignedValuesRoundTripThroughTheUnsignedForm) {
    for (std::int32_t v : {0, 1, -1, INT32_MIN, INT32_MAX, -123456789}) {
        unsigned char at[4];
        le::EncodeFixed32(at, static_cast<std::uint32_t>(v));
        EXPECT_EQ(static_cast<std::int32_t>(le::DecodeFixed32(at)), v);
    }
    const unsigned char minusTwo[4] = {0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(static_cast<std::int32_t>(le::DecodeFixed32(minusTwo)), -2);
}

}  // namespace
