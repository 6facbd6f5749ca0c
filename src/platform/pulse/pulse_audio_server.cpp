#include "platform/pulse/pulse_audio_server.h"

namespace tw {

PulseAudioServer::PulseAudioServer() : AudioServerParts(loopback_, device_) {
  context_.addListener(loopback_);
  context_.addListener(device_);
}

PulseAudioServer::~PulseAudioServer() {
  // The delivery thread first (it takes the main loop's lock), then the connection with both
  // streams, while the parts that listen to it are still there.
  device_.endDelivery();
  loopback_.endPasses();
  context_.shutdown();
}

bool PulseAudioServer::connected() {
  if (!context_.startLoop()) return false;
  auto until = PulseContext::deadline();
  PulseLock hold(context_.loop());
  return context_.connectLocked(until);
}

std::unique_ptr<AudioServer> makeAudioServer() {
  return std::make_unique<PulseAudioServer>();
}

}  // namespace tw
