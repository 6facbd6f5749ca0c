/*
 * Pins the byte layout of control replies, control commands and frame headers by comparing encoded
 * output with literal arrays, so a change in field order, width or byte order fails here.
 * Multi-byte values are expected low byte first. Commands are also decoded again and their
 * arguments read through both the signed and the unsigned accessor.
 */
#include "wire/wire_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

TEST(WireRecords, StreamOnReplyIsByteExact) {
  ControlReply reply{kStreamStarted, 44100, 2, 16};
  uint8_t bytes[kReplySize];
  reply.encode(bytes);
  // 44100 is 0xAC44, hence 44 AC 00 00.
  const std::vector<uint8_t> expected = {0xC0, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x00,
                                         0x00, 0x44, 0xAC, 0x00, 0x00, 0x02, 0x00,
                                         0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kReplySize), expected);
}

TEST(WireRecords, PointerRecordIsByteExactAndDecodesSigned) {
  // 5 right, 3 up, no wheel, left button held.
  ControlCommand pointer;
  pointer.tag = 0xBEEF;
  pointer.type = kPointer;
  // -3 wraps to 0xFFFD and is sent as FD FF; signedArg(1) must turn it back into -3.
  pointer.args = {5, static_cast<uint16_t>(-3), 0, 1};
  uint8_t bytes[kCommandSize];
  pointer.encode(bytes);
  // The tag's two bytes are skipped here and checked after decoding instead.
  const std::vector<uint8_t> fromOffset2 = {0x01, 0x00, 0x05, 0x00, 0xFD,
                                            0xFF, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(bytes + 2, bytes + kCommandSize), fromOffset2);

  ControlCommand decoded = ControlCommand::decode(bytes);
  EXPECT_EQ(decoded.tag, 0xBEEF);
  EXPECT_EQ(decoded.type, kPointer);
  EXPECT_EQ(decoded.signedArg(0), 5);
  EXPECT_EQ(decoded.signedArg(1), -3);
  EXPECT_EQ(decoded.unsignedArg(3), 1);
}

TEST(WireRecords, ArgumentsReadSignedOrUnsigned) {
  struct Case {
    uint8_t low, high;
    int16_t asSigned;
    uint16_t asUnsigned;
  } cases[] = {
      {0x00, 0x00, 0, 0},      {0xFF, 0x7F, 32767, 32767}, {0x00, 0x80, -32768, 32768},
      {0xFF, 0xFF, -1, 65535}, {0x88, 0xFF, -120, 65416},  {0x01, 0x01, 257, 257},
  };
  for (const Case& c : cases) {
    // One byte pair fills all four arguments: 88 FF is 0xFF88, 65416 unsigned and 65416 - 65536 =
    // -120 signed.
    uint8_t bytes[kCommandSize] = {0,     0,      4,     0,      c.low, c.high,
                                   c.low, c.high, c.low, c.high, c.low, c.high};
    ControlCommand command = ControlCommand::decode(bytes);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(command.signedArg(i), c.asSigned) << "arg " << i;
      EXPECT_EQ(command.unsignedArg(i), c.asUnsigned) << "arg " << i;
    }
  }
}

TEST(WireRecords, FrameHeaderCarriesMarkerSequenceAndSize) {
  uint8_t bytes[kFrameHeaderSize];
  encodeFrameHeader(bytes, 0x01020304);
  // Four distinct sequence bytes expose any swap. The last four bytes hold 0x400 (1024), which the
  // encoder supplies itself.
  const std::vector<uint8_t> expected = {0xC0, 0xFF, 0x02, 0x00, 0, 0, 0, 0,    0x04, 0x03,
                                         0x02, 0x01, 0,    0,    0, 0, 0, 0x04, 0,    0};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kFrameHeaderSize), expected);
}

}  // namespace
}  // namespace tw
