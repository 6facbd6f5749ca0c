#pragma once

#include "platform/audio_server_parts.h"
#include "platform/pulse/pulse_capture_device.h"
#include "platform/pulse/pulse_context.h"
#include "platform/pulse/pulse_loopback.h"
#include "platform/pulse/pulse_writable_watch.h"

namespace tw {

// The audio layer over libpulse, in three parts on one threaded main loop: the connection
// (PulseContext), the loopback stream (PulseLoopback) and the capture-device stream
// (PulseCaptureDevice). Works against PulseAudio and against PipeWire's pulse server alike. The
// rules all three keep are at the top of pulse_context.h.
class PulseAudioServer : public AudioServerParts<PulseLoopback, PulseCaptureDevice> {
 public:
  PulseAudioServer();
  ~PulseAudioServer() override;
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool startLoop() override { return context_.startLoop(); }
  bool connected() override;
  void setConnectionHandler(std::function<void()> handler) override {
    context_.setConnectionHandler(std::move(handler));
  }

  WritableWatch& writableWatch() override { return watch_; }

  // The loopback fragment size for streams opened from now on (benchmarks); 0: the choice made
  // per audio server.
  void setLoopbackFragmentFrames(uint32_t frames) { loopback_.setFragmentFrames(frames); }

 private:
  PulseContext context_;
  PulseLoopback loopback_{context_};
  PulseCaptureDevice device_{context_};
  PulseWritableWatch watch_{context_};
};

}  // namespace tw
