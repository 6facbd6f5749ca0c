#pragma once

#include <windows.h>
// After windows.h.
#include <mmdeviceapi.h>

#include <string>
#include <vector>

#include "platform/audio_server.h"

namespace tw {

// The capture devices as Core Audio has them: the active capture endpoints, each with the inputs
// its adapter's input selector offers as its input pins. On the loop thread with the layer's lock
// held (wasapi_loop.h).

// Appends the capture endpoints to `out` in the enumerator's order, the default one moved to the
// front; false if they cannot be listed.
bool listCaptureEndpoints(IMMDeviceEnumerator* enumerator, std::vector<AudioSourceInfo>& out);

// Selects input `port` (a part's local id, as listed) of the endpoint whose id is `source`; false
// if the endpoint has no selector or the selector no such input.
bool selectEndpointInput(IMMDeviceEnumerator* enumerator, const std::string& source,
                         const std::string& port);

}  // namespace tw
