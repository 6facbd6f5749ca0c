#include "capture/audio_capture.h"

namespace tw {

// Capture is not wired to an audio server yet: every step does nothing and reports success, and
// capture stays stopped.

AudioCapture::AudioCapture(ServerState& state, Dialog& dialog, StreamPacketizer& packetizer,
                           const CaptureOptions& options)
    : state_(state), dialog_(dialog), packetizer_(packetizer), options_(options) {}

AudioCapture::~AudioCapture() = default;

bool AudioCapture::loopbackAvailable() {
  return false;
}
void AudioCapture::enumerateDevices() {}
bool AudioCapture::build() {
  return true;
}
void AudioCapture::startLoopbackThread() {}
void AudioCapture::toggle() {}
void AudioCapture::releaseAtExit() {}
void AudioCapture::releaseAtDestroy() {}
void AudioCapture::stopThreads() {}

}  // namespace tw
