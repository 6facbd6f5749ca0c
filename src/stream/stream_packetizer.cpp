#include "stream/stream_packetizer.h"

#include <algorithm>
#include <cstring>

namespace tw {
namespace {

constexpr int32_t kFrameBytes = static_cast<int32_t>(kSampleFrameBytes);
constexpr int32_t kPayloadBytes = static_cast<int32_t>(kFramePayloadSize);

}  // namespace

StreamPacketizer::StreamPacketizer(RecordSink& sink) : sink_(sink) {
  // The silent frame never changes, and the watchdog sends it without the lock: it is written
  // here, before any thread can see it, and nowhere else.
  encodeFrameHeader(silentFrame_.data(), 0);
  std::memset(silentFrame_.data() + kFrameHeaderSize, 0, kFramePayloadSize);
  initialise();
}

void StreamPacketizer::initialise() {
  std::lock_guard<std::mutex> hold(lock_);
  readPos_ = writePos_ = 0;
  pending_ = 0;
  frameCounter_ = 0;
  encodeFrameHeader(dataFrame_.data(), 0);
}

void StreamPacketizer::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  readPos_ = writePos_ = 0;
  pending_ = 0;
}

void StreamPacketizer::append(const uint8_t* frames, int32_t count, int32_t adjust) {
  if (frames == nullptr || count < 1) return;
  adjust = std::clamp(adjust, -count, kMaxAdjust);
  std::lock_guard<std::mutex> hold(lock_);
  for (;;) {
    // Room once the pending bytes (fewer than 1024) have moved to the front.
    const int32_t room = (static_cast<int32_t>(kStagingBytes) - pending_) / kFrameBytes;
    if (count + adjust <= room) break;
    // Too large for one pass: take what fits, keeping the last frame (which the adjustment
    // concerns) for the final piece.
    const int32_t piece = std::min(count - 1, room);
    appendLocked(frames, piece, 0);
    frames += static_cast<size_t>(piece) * kSampleFrameBytes;
    count -= piece;
  }
  appendLocked(frames, count, adjust);
}

void StreamPacketizer::appendLocked(const uint8_t* frames, int32_t count, int32_t adjust) {
  const auto total = static_cast<uint32_t>((count + adjust) * kFrameBytes);
  if (writePos_ + total > kStagingBytes) {
    std::memmove(staging_.data(), staging_.data() + readPos_, static_cast<size_t>(pending_));
    readPos_ = 0;
    writePos_ = static_cast<uint32_t>(pending_);
  }
  uint8_t* out = staging_.data() + writePos_;
  if (adjust > 0) {
    const size_t handed = static_cast<size_t>(count) * kSampleFrameBytes;
    std::memcpy(out, frames, handed);
    const uint8_t* last = frames + handed - kSampleFrameBytes;
    for (int32_t i = 0; i < adjust; ++i)
      std::memcpy(out + handed + static_cast<size_t>(i) * kSampleFrameBytes, last,
                  kSampleFrameBytes);
  } else {
    std::memcpy(out, frames, total);
  }
  writePos_ += total;
  pending_ += static_cast<int32_t>(total);

  while (pending_ >= kPayloadBytes) {
    putU32(dataFrame_.data() + 8, frameCounter_++);
    std::memcpy(dataFrame_.data() + kFrameHeaderSize, staging_.data() + readPos_,
                kFramePayloadSize);
    readPos_ += kFramePayloadSize;
    pending_ -= kPayloadBytes;
    if (pending_ == 0) readPos_ = writePos_ = 0;
    // No yield after it: the send never waits, and the pass that sends runs once a fragment.
    sink_.sendRecord(dataFrame_.data(), dataFrame_.size());
  }
}

void StreamPacketizer::sendSilentFrame() {
  sink_.sendRecord(silentFrame_.data(), silentFrame_.size());
}

}  // namespace tw
