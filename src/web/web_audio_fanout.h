#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/pcm_listener.h"

namespace tw {

// The web listeners' share of the capture's output. The capture thread copies each pass into a
// lock-free single-producer, single-consumer ring (takePcm); the web door's thread takes what has
// gathered (take) and makes one message of it for every listener. When the door's thread falls
// that far behind, the ring keeps what it has and the newest audio is not written (counted).
class WebAudioFanout : public PcmListener {
 public:
  static constexpr size_t kRingBytes = 1 << 18;  // about 1.5 s of 44100 Hz 16-bit stereo

  void takePcm(const uint8_t* frames, uint32_t count) override;

  // Appends every whole sample frame gathered since the last call to `out`. Door's thread.
  void take(std::vector<uint8_t>& out);
  // Empties the ring (a new first listener should not hear what was gathered long ago).
  void clear();
  uint64_t overruns() const { return overruns_.load(); }

 private:
  std::array<uint8_t, kRingBytes> ring_{};
  std::atomic<size_t> head_{0};  // written by the capture thread
  std::atomic<size_t> tail_{0};  // written by the door's thread
  std::atomic<uint64_t> overruns_{0};
};

// One listener's messages not yet handed to its socket, at most `maxBytes` of audio: a listener
// that falls behind loses its oldest audio, never another listener's.
class ListenerQueue {
 public:
  explicit ListenerQueue(size_t maxBytes) : maxBytes_(maxBytes) {}

  // Adds a message of `audioBytes` PCM bytes; drops the oldest messages while over the bound.
  // Returns how many messages were dropped.
  size_t push(std::vector<uint8_t> message, size_t audioBytes);
  // A new bound, for audio at another rate; applies from the next push.
  void setMaxBytes(size_t maxBytes) { maxBytes_ = maxBytes; }
  bool empty() const { return messages_.empty(); }
  std::vector<uint8_t> pop();
  size_t audioBytes() const { return audioBytes_; }

 private:
  struct Entry {
    std::vector<uint8_t> message;
    size_t audioBytes;
  };
  size_t maxBytes_;
  size_t audioBytes_ = 0;
  std::deque<Entry> messages_;
};

// The binary sound message: the sequence number (32-bit little-endian), then the PCM.
inline constexpr size_t kSoundHeaderBytes = 4;
std::vector<uint8_t> soundMessage(uint32_t sequence, const uint8_t* pcm, size_t bytes);

}  // namespace tw
