#include "platform/win32/wasapi_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tw {
namespace {

constexpr uint16_t kTagExtensible = 0xFFFE;
constexpr size_t kHeaderBytes = 18;      // WAVEFORMATEX
constexpr size_t kExtensibleBytes = 40;  // WAVEFORMATEXTENSIBLE
constexpr size_t kSubFormatOffset = 24;
// The sub-format GUIDs of the extensible form: the wave tag in the first four bytes, then the
// same twelve bytes for every tag.
constexpr uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint32_t kLowestRate = 8000;
constexpr uint32_t kHighestRate = 384000;

uint16_t read16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t read32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

AudioFormat pcmStereoFormat(uint32_t rate) {
  AudioFormat format;
  format.formatTag = AudioFormat::kTagPcm;
  format.channels = 2;
  format.samplesPerSec = rate;
  format.bitsPerSample = 16;
  format.blockAlign = 4;
  format.avgBytesPerSec = rate * 4;
  return format;
}

bool describeWaveFormat(const uint8_t* bytes, size_t size, AudioFormat& out) {
  if (bytes == nullptr || size < kHeaderBytes) return false;
  AudioFormat format;
  format.formatTag = read16(bytes);
  format.channels = read16(bytes + 2);
  format.samplesPerSec = read32(bytes + 4);
  format.avgBytesPerSec = read32(bytes + 8);
  format.blockAlign = read16(bytes + 12);
  format.bitsPerSample = read16(bytes + 14);
  format.cbSize = read16(bytes + 16);
  if (format.formatTag == kTagExtensible) {
    if (size < kExtensibleBytes || format.cbSize < kExtensibleBytes - kHeaderBytes) return false;
    const uint8_t* subFormat = bytes + kSubFormatOffset;
    if (std::memcmp(subFormat + 4, kSubFormatTail, sizeof(kSubFormatTail)) != 0) return false;
    uint32_t tag = read32(subFormat);
    if (tag != AudioFormat::kTagPcm && tag != AudioFormat::kTagFloat) return false;
    format.formatTag = static_cast<uint16_t>(tag);
  } else if (format.formatTag != AudioFormat::kTagPcm &&
             format.formatTag != AudioFormat::kTagFloat) {
    return false;
  }
  if (format.channels == 0 || format.blockAlign == 0 || format.bitsPerSample == 0) return false;
  out = format;
  return true;
}

uint32_t deviceRate(const AudioFormat& mix) {
  if (mix.samplesPerSec < kLowestRate || mix.samplesPerSec > kHighestRate) return kLinkRate;
  return mix.samplesPerSec;
}

int64_t bufferDuration(uint32_t ms, uint32_t floorMs) {
  return static_cast<int64_t>(std::max(ms, floorMs)) * 10000;
}

std::vector<AudioPortInfo> inputPins(std::vector<AudioPortInfo> offered,
                                     const std::string& endpointDescription, size_t limit) {
  if (offered.empty()) return {AudioPortInfo{std::string(), endpointDescription}};
  if (offered.size() > limit) offered.resize(limit);
  return offered;
}

void putDefaultFirst(std::vector<AudioSourceInfo>& sources, const std::string& defaultId) {
  auto found = std::find_if(sources.begin(), sources.end(), [&](const AudioSourceInfo& source) {
    return source.name == defaultId;
  });
  if (found == sources.end()) return;
  std::rotate(sources.begin(), found, found + 1);
}

void copyPacket(uint8_t* destination, const uint8_t* data, size_t bytes, uint32_t flags) {
  if ((flags & kPacketSilent) != 0 || data == nullptr)
    std::memset(destination, 0, bytes);
  else
    std::memcpy(destination, data, bytes);
}

std::string audioResultText(int32_t result) {
  // AUDCLNT_E_* and AUDCLNT_S_*: facility 0x889 (audio), the layer's own codes.
  static const std::pair<uint32_t, const char*> kNames[] = {
      {0x88890001, "AUDCLNT_E_NOT_INITIALIZED"},
      {0x88890002, "AUDCLNT_E_ALREADY_INITIALIZED"},
      {0x88890003, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
      {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED"},
      {0x88890005, "AUDCLNT_E_NOT_STOPPED"},
      {0x88890006, "AUDCLNT_E_BUFFER_TOO_LARGE"},
      {0x88890007, "AUDCLNT_E_OUT_OF_ORDER"},
      {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
      {0x88890009, "AUDCLNT_E_INVALID_SIZE"},
      {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE"},
      {0x8889000B, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
      {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
      {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
      {0x88890014, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
      {0x88890016, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
      {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED"},
      {0x80070490, "E_NOTFOUND"},
      {0x80004002, "E_NOINTERFACE"},
      {0x80004001, "E_NOTIMPL"},
      {0x80070057, "E_INVALIDARG"},
      {0x8007000E, "E_OUTOFMEMORY"},
      {0x80004005, "E_FAIL"},
  };
  auto code = static_cast<uint32_t>(result);
  for (const auto& [value, name] : kNames)
    if (value == code) return name;
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace tw
