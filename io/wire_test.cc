// Byte layouts of integers, longints and frame headers.
#include "io/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace dovex {
namespace {

using bytes = std::vector<uint8_t>;

// Each row is checked in both directions against literal bytes, so matching mistakes in put_int32
// and get_int32 cannot cancel out as they could in a plain round trip.
TEST(WireTest, IntegersAreLittleEndianTwosComplement) {
  struct {
    int32_t value;
    bytes wire;
  } cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},
      {1, {0x01, 0x00, 0x00, 0x00}},
      {0x01020304, {0x04, 0x03, 0x02, 0x01}},
      {2147483647, {0xFF, 0xFF, 0xFF, 0x7F}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {-256, {0x00, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    uint8_t out[4];
    put_int32(out, c.value);
    EXPECT_EQ(bytes(out, out + 4), c.wire);
    EXPECT_EQ(get_int32(c.wire.data()), c.value);
  }
}

// The rows sit on both sides of the escape limit: 2147483647 still fits in 4 bytes, while
// 2147483648 takes 12, with 0x80000000 as its low half and zero as its high half.
TEST(WireTest, LongintEncodingAndRoundTrip) {
  struct {
    int64_t value;
    int remote_version;
    bytes wire;
  } cases[] = {
      {0, 24, {0x00, 0x00, 0x00, 0x00}},
      {2147483647, 24, {0xFF, 0xFF, 0xFF, 0x7F}},
      {2147483648,
       24,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
        0x00}},
      {4294967296,
       16,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00}},
      {0x0123456789ABCDEF,
       24,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23,
        0x01}},
      // Below protocol 16 only the low 32 bits travel, without an escape.
      {4294967296, 15, {0x00, 0x00, 0x00, 0x00}},
      {2147483648, 15, {0x00, 0x00, 0x00, 0x80}},
      {0x0123456789ABCDEF, 15, {0xEF, 0xCD, 0xAB, 0x89}},
      {1000, 15, {0xE8, 0x03, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.value << " toward protocol " << c.remote_version);
    uint8_t out[12];
    size_t n = encode_longint(out, c.value, c.remote_version);
    // Comparing vectors also checks n, and a mismatch ends the test before the checks below rely
    // on which form was written.
    ASSERT_EQ(bytes(out, out + n), c.wire);
    if (n == 12) {
      EXPECT_EQ(get_int32(out), -1);
      // The halves start after the 4-byte escape. For 4294967296 they are 0 and 1, which join as 1
      // << 32.
      EXPECT_EQ(join_longint(out + 4), c.value);
    } else if (c.remote_version >= wide_longint_protocol) {
      // Older peers are left out because truncation loses the value: 2147483648 sent toward
      // protocol 15 reads back as -2147483648.
      EXPECT_EQ(get_int32(out), c.value);
    }
  }
}

// Tag 2 with length 199 gives a high byte of 7 + 2 = 9 and a low byte of 0xC7. The
// max_frame_length row fills all three length bytes without carrying into the tag.
TEST(WireTest, FrameHeaders) {
  struct {
    int tag;
    uint32_t length;
    bytes wire;
  } cases[] = {
      {0, 4092, {0xFC, 0x0F, 0x00, 0x07}},
      {0, 1816, {0x18, 0x07, 0x00, 0x07}},
      {1, 2, {0x02, 0x00, 0x00, 0x08}},
      {2, 199, {0xC7, 0x00, 0x00, 0x09}},
      {0, max_frame_length, {0xFF, 0xFF, 0xFF, 0x07}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "tag " << c.tag << " length " << c.length);
    uint8_t out[4];
    put_int32(out, static_cast<int32_t>(frame_header(c.tag, c.length)));
    EXPECT_EQ(bytes(out, out + 4), c.wire);
    auto header = static_cast<uint32_t>(get_int32(c.wire.data()));
    EXPECT_EQ(frame_tag(header), c.tag);
    EXPECT_EQ(frame_length(header), c.length);
  }
}

// The byte 0x80 reads as -128, so its tag is -135. Unknown and negative tags come back as they
// are, since frame_tag does no range check.
TEST(WireTest, ReceivedTagIsHighByteAsSignedMinusSeven) {
  struct {
    uint8_t high_byte;
    int tag;
  } cases[] = {
      {7, 0},  {8, 1},      {9, 2},       {10, 3},
      {0, -7}, {0x7F, 120}, {0x80, -135}, {0xFF, -8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.high_byte));
    const uint8_t wire[4] = {0x05, 0x00, 0x00, c.high_byte};
    auto header = static_cast<uint32_t>(get_int32(wire));
    EXPECT_EQ(frame_tag(header), c.tag);
    EXPECT_EQ(frame_length(header), 5u);
  }
}

TEST(WireTest, TakeInt32ReportsShortInput) {
  const uint8_t wire[] = {0x2A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  std::span<const uint8_t> in(wire);
  int32_t v = 0;
  ASSERT_TRUE(take_int32(in, &v));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(in.size(), 3u);
  // A value other than 42 shows that the failing call leaves the output untouched; the span must
  // also keep its three bytes.
  v = 7;
  EXPECT_FALSE(take_int32(in, &v));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(in.size(), 3u);
}

}  // namespace
}  // namespace dovex
