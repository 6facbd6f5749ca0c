#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "wire/record_sink.h"
#include "wire/wire_records.h"

namespace tw {

// Turns capture hand-overs of any size into numbered 1044-byte AudioFrames of exactly 1024 PCM
// bytes, applying the one-sample-frame stretch or shrink the client asked for, and owns the
// silent frame. All storage is fixed at construction: nothing is allocated while streaming.
//
// Threads: append() runs on the active capture context (one at a time), reset() on the control
// server thread, sendSilentFrame() on the watchdog's timer thread. append() and reset() hold the
// packetizer's lock for their whole run; frames are sent under it, so the lock order is
// packetizer first, then the connection's write lock.
class StreamPacketizer {
 public:
  static constexpr uint32_t kStagingBytes = 131072;
  // The largest stretch one call applies; callers pass -1, 0 or +1.
  static constexpr int32_t kMaxAdjust = 1024;

  explicit StreamPacketizer(RecordSink& sink);

  // Empties the staging area, sets the frame counter to 0 and writes the data frame's header.
  void initialise();

  // Empties the staging area for a new connection; sequence numbers run on.
  void reset();

  // Adds `count` 4-byte sample frames, shortened or lengthened by `adjust` frames at the end
  // (-1 leaves out the last one, +n repeats it n times), and sends every complete 1024 bytes.
  // A hand-over larger than the staging area is taken in pieces, the adjustment applied to the
  // last piece. An empty hand-over (count < 1) does nothing.
  void append(const uint8_t* frames, int32_t count, int32_t adjust);

  // Sends the silent frame (sequence 0, 1024 zero bytes) if a client is connected.
  void sendSilentFrame();

  // For tests and benchmarks.
  int32_t pending() const { return pending_; }
  uint32_t readPos() const { return readPos_; }
  uint32_t writePos() const { return writePos_; }
  uint32_t nextSequence() const { return frameCounter_; }

 private:
  void appendLocked(const uint8_t* frames, int32_t count, int32_t adjust);

  RecordSink& sink_;
  std::mutex lock_;
  uint32_t readPos_ = 0;
  uint32_t writePos_ = 0;
  int32_t pending_ = 0;
  uint32_t frameCounter_ = 0;
  std::array<uint8_t, kFrameSize> dataFrame_{};
  std::array<uint8_t, kFrameSize> silentFrame_{};
  std::array<uint8_t, kStagingBytes> staging_{};
};

}  // namespace tw
