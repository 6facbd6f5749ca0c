#pragma once

// The parts of the Core Audio layer that need no device: the formats asked for and read back,
// the buffer durations, the capture devices' lists and the failures' names for the debug lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_server.h"

namespace tw {

// The link's own stream: 16-bit stereo PCM. The loopback always runs at 44100 Hz; a capture
// device runs at its own mix rate, which the client is told.
inline constexpr uint32_t kLinkRate = 44100;
AudioFormat pcmStereoFormat(uint32_t rate);

// The header of a wave format as Core Audio hands one over (a WAVEFORMATEX, possibly the head of
// a WAVEFORMATEXTENSIBLE), read from `size` bytes. The extensible form's sub-format decides the
// tag (PCM or float); false for anything else or a header that is cut short.
bool describeWaveFormat(const uint8_t* bytes, size_t size, AudioFormat& out);

// The rate a capture device is recorded at: its mix format's, where that is a rate a device can
// run at, else the link's.
uint32_t deviceRate(const AudioFormat& mix);

// A buffer duration in the hundred-nanosecond units Core Audio counts in; never less than
// `floorMs`, so that a shared-mode stream always has room for a few of the engine's periods.
int64_t bufferDuration(uint32_t ms, uint32_t floorMs);

// The input pins of a capture endpoint: those it offers, in its order, at most `limit`; where it
// offers none, one entry that stands for the endpoint itself (its name empty, its description
// the endpoint's).
std::vector<AudioPortInfo> inputPins(std::vector<AudioPortInfo> offered,
                                     const std::string& endpointDescription, size_t limit);

// The capture devices in the endpoints' order, the default endpoint moved to the front: the
// device list's first line is what capture-device mode starts on.
void putDefaultFirst(std::vector<AudioSourceInfo>& sources, const std::string& defaultId);

// One packet into the capture buffer: its bytes, or zeros for a packet flagged silent (whose
// data must not be read) or without data.
void copyPacket(uint8_t* destination, const uint8_t* data, size_t bytes, uint32_t flags);

// The name of a Core Audio result for a debug line ("AUDCLNT_E_WRONG_ENDPOINT_TYPE"), or its
// number in hex where it is none of the layer's own.
std::string audioResultText(int32_t result);

}  // namespace tw
