#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw {

// Byte layouts of everything on the control connection. All integers are little-endian and the
// records are packed; encoding and decoding go through explicit byte offsets, never through a
// struct's memory layout.

inline constexpr std::string_view kBanner = "Tidewhisper Win 1000";  // 20 bytes, no terminator

inline constexpr size_t kCommandSize = 12;
inline constexpr size_t kReplySize = 20;
inline constexpr size_t kFrameHeaderSize = 20;
inline constexpr size_t kFramePayloadSize = 1024;
inline constexpr size_t kFrameSize = kFrameHeaderSize + kFramePayloadSize;  // 1044
inline constexpr size_t kSampleFrameBytes = 4;
inline constexpr size_t kTextBodyCapacity = 10240;

inline constexpr uint32_t kFrameMarker = 0x2FFC0;
inline constexpr uint32_t kReplyMarker = 0x3FFC0;

enum CommandType : uint16_t {
  kPointer = 1,
  kKey = 2,
  kText = 3,
  kSystem = 4,
};

enum SystemCode : uint16_t {
  kLaunchMediaPlayer = 129,
  kLaunchMediaCenter = 130,
  kShutDown = 144,
  kSuspend = 145,
  kHibernate = 146,
  kStreamOn = 256,
  kStreamOff = 257,
  kStreamAddFrames = 258,
  kStreamDropFrames = 259,
};

enum ReplyEvent : uint32_t {
  kStreamStarted = 2,
  kStreamStopped = 10,
};

// One 12-byte record from the client. The four arguments are kept as raw 16-bit words; which of
// them is signed depends on the type, so the accessors below read them either way.
struct ControlCommand {
  uint16_t tag = 0;
  uint16_t type = 0;
  std::array<uint16_t, 4> args{};

  uint16_t unsignedArg(size_t i) const { return args[i]; }
  int16_t signedArg(size_t i) const { return static_cast<int16_t>(args[i]); }

  static ControlCommand decode(const uint8_t* bytes);  // reads kCommandSize bytes
  void encode(uint8_t* bytes) const;                   // writes kCommandSize bytes
};

struct ControlReply {
  uint32_t event = 0;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;

  void encode(uint8_t* bytes) const;  // writes kReplySize bytes
  static ControlReply decode(const uint8_t* bytes);
};

// Writes an AudioFrame header (marker, zero reserved words, `sequence`, payload size 1024).
void encodeFrameHeader(uint8_t* bytes, uint32_t sequence);

// Little-endian helpers shared by the records and their readers.
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace tw
