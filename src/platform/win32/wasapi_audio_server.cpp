#include "platform/win32/wasapi_audio_server.h"

namespace tw {

WasapiAudioServer::WasapiAudioServer(std::function<IMMDeviceEnumerator*()> makeEnumerator)
    : AudioServerParts(loopback_, device_), loop_(std::move(makeEnumerator)) {
  loop_.addListener(loopback_);
  loop_.addListener(device_);
}

WasapiAudioServer::~WasapiAudioServer() {
  // The delivery thread first (it takes the layer's lock), then the loop, which drops both
  // streams while the parts are still there.
  device_.endDelivery();
  loop_.stop();
}

std::unique_ptr<AudioServer> makeAudioServer() {
  return std::make_unique<WasapiAudioServer>();
}

}  // namespace tw
