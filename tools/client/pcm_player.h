#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pa_simple;

namespace tw::client {

// Plays received PCM through the local audio server (PulseAudio, or PipeWire's pulse server).
class PcmPlayer {
 public:
  ~PcmPlayer() { close(); }
  // 16-bit little-endian interleaved at `rate` with `channels`. False with `error` on failure.
  bool open(uint32_t rate, uint32_t channels, std::string& error);
  bool isOpen() const { return stream_ != nullptr; }
  // Blocks while the player's buffer is full, so playback paces itself with the stream.
  bool play(const uint8_t* data, size_t length);
  void close();

 private:
  pa_simple* stream_ = nullptr;
};

}  // namespace tw::client
