#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdint>
#include <string>

#include "platform/audio_server.h"

namespace tw {

// What the loopback stream and the capture device share about an endpoint and its streams. All
// on the loop thread (wasapi_loop.h), as every COM call of the layer.

// The stream flags of every stream: event-driven, and the engine's converter with its default
// (band-limited) resampler between the endpoint's mix format and ours.
inline constexpr DWORD kConvertFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                       AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                       AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
// The least buffer a shared-mode stream is given: a few of the engine's 10 ms periods.
inline constexpr uint32_t kFloorMs = 30;

template <typename T>
void releaseCom(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

WAVEFORMATEX waveFormat(const AudioFormat& format);

// The endpoint's id (what the enumerator's GetDevice takes); empty if it has none.
std::string endpointId(IMMDevice* device);
// A text of the endpoint's property store; empty where it has none.
std::string endpointText(IMMDevice* device, const PROPERTYKEY& key);
// The endpoint's friendly name, else its id.
std::string endpointName(IMMDevice* device);

// The mix format's rate, the device's own; 0 if it cannot be read.
uint32_t mixRate(IAudioClient* client);

}  // namespace tw
