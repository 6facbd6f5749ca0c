#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tw::client {

// Writes received PCM to a canonical 44-byte-header WAV file; the sizes are filled in at finish().
class WavWriter {
 public:
  ~WavWriter() { finish(); }
  bool open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits);
  bool isOpen() const { return file_ != nullptr; }
  void append(const uint8_t* data, size_t length);
  void finish();

 private:
  void writeHeader();

  FILE* file_ = nullptr;
  uint32_t rate_ = 0, channels_ = 0, bits_ = 0;
  uint32_t dataBytes_ = 0;
};

}  // namespace tw::client
