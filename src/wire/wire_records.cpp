/*
 * Converts control commands, replies and frame headers between fields and little-endian bytes at
 * fixed offsets. No length is checked, so the caller provides the whole record's bytes.
 */
#include "wire/wire_records.h"

namespace tw {

ControlCommand ControlCommand::decode(const uint8_t* bytes) {
  ControlCommand c;
  c.tag = getU16(bytes);
  c.type = getU16(bytes + 2);
  // Argument i starts at byte 4 + 2 * i: args[3] takes bytes 10 and 11, the record's last.
  for (size_t i = 0; i < 4; ++i) c.args[i] = getU16(bytes + 4 + 2 * i);
  return c;
}

void ControlCommand::encode(uint8_t* bytes) const {
  putU16(bytes, tag);
  putU16(bytes + 2, type);
  for (size_t i = 0; i < 4; ++i) putU16(bytes + 4 + 2 * i, args[i]);
}

void ControlReply::encode(uint8_t* bytes) const {
  putU32(bytes, kReplyMarker);
  putU32(bytes + 4, event);
  putU32(bytes + 8, sampleRate);
  putU32(bytes + 12, channels);
  putU32(bytes + 16, bitsPerSample);
}

ControlReply ControlReply::decode(const uint8_t* bytes) {
  ControlReply r;
  // Fields start at byte 4; the marker before them is not compared.
  r.event = getU32(bytes + 4);
  r.sampleRate = getU32(bytes + 8);
  r.channels = getU32(bytes + 12);
  r.bitsPerSample = getU32(bytes + 16);
  return r;
}

void encodeFrameHeader(uint8_t* bytes, uint32_t sequence) {
  putU32(bytes, kFrameMarker);
  putU32(bytes + 4, 0);
  putU32(bytes + 8, sequence);
  putU32(bytes + 12, 0);
  putU32(bytes + 16, static_cast<uint32_t>(kFramePayloadSize));
}

}  // namespace tw
