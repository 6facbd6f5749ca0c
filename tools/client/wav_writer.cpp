/*
 * Streams PCM to disk before its length is known: open() writes a header with zero sizes, append()
 * counts bytes as it adds them, and finish() rewrites the header with the total.
 */
#include "wav_writer.h"

#include <algorithm>

#include "wire/wire_records.h"

namespace tw::client {

bool WavWriter::open(const std::string& path, uint32_t rate, uint32_t channels, uint32_t bits) {
  // Completes any file still open while the fields still hold its own format and byte count.
  finish();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  rate_ = rate ? rate : 44100;
  channels_ = channels ? channels : 2;
  bits_ = bits ? bits : 16;
  dataBytes_ = 0;
  writeHeader();
  return true;
}

void WavWriter::append(const uint8_t* data, size_t length) {
  if (!file_) return;
  std::fwrite(data, 1, length, file_);
  dataBytes_ += static_cast<uint32_t>(length);
}

void WavWriter::finish() {
  if (!file_) return;
  std::fseek(file_, 0, SEEK_SET);
  writeHeader();
  std::fclose(file_);
  file_ = nullptr;
}

void WavWriter::writeHeader() {
  uint8_t h[44];
  // Bytes per frame: 2 channels of 16 bits give 4, so 44100 Hz makes 176400 bytes per second.
  const uint32_t blockAlign = channels_ * bits_ / 8;
  std::copy_n("RIFF", 4, h);
  // The RIFF size excludes its own first 8 bytes: 44 - 8 = 36, plus the data.
  putU32(h + 4, dataBytes_ + 36);
  std::copy_n("WAVEfmt ", 8, h + 8);
  putU32(h + 16, 16);
  putU16(h + 20, 1);
  putU16(h + 22, static_cast<uint16_t>(channels_));
  putU32(h + 24, rate_);
  putU32(h + 28, rate_ * blockAlign);
  putU16(h + 32, static_cast<uint16_t>(blockAlign));
  putU16(h + 34, static_cast<uint16_t>(bits_));
  std::copy_n("data", 4, h + 36);
  putU32(h + 40, dataBytes_);
  std::fwrite(h, 1, sizeof(h), file_);
}

}  // namespace tw::client
