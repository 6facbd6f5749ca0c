#pragma once

#include <cstdint>

namespace tw {

// Takes the loopback capture's output (44100 Hz, 16-bit stereo, whole 4-byte sample frames)
// beside the handheld's stream. Called on the capture thread after each pass that read audio,
// while ServerState::pcmListeners is above 0: it copies or signals, nothing more (no allocation,
// no blocking, no logging).
class PcmListener {
 public:
  virtual ~PcmListener() = default;
  virtual void takePcm(const uint8_t* frames, uint32_t count) = 0;
};

}  // namespace tw
