#pragma once

#include <cstdint>

namespace tw {

// Takes the loopback capture's output (44100 Hz, 16-bit stereo, whole 4-byte sample frames)
// beside the handheld's stream. Called by the capture context (inside each loopback capture pass
// that read audio, on the audio layer's loop thread, or by the capture device's delivery) while
// ServerState::pcmListeners is above 0: it copies or signals, nothing more (no allocation, no
// blocking, no logging).
class PcmListener {
 public:
  virtual ~PcmListener() = default;
  virtual void takePcm(const uint8_t* frames, uint32_t count) = 0;
};

}  // namespace tw
