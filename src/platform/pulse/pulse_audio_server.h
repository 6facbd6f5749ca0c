#pragma once

#include "platform/audio_server.h"
#include "platform/pulse/pulse_capture_device.h"
#include "platform/pulse/pulse_context.h"
#include "platform/pulse/pulse_loopback.h"
#include "platform/pulse/pulse_writable_watch.h"

namespace tw {

// The audio layer over libpulse, in three parts on one threaded main loop: the connection
// (PulseContext), the loopback stream (PulseLoopback) and the capture-device stream
// (PulseCaptureDevice). Works against PulseAudio and against PipeWire's pulse server alike. The
// rules all three keep are at the top of pulse_context.h.
class PulseAudioServer : public AudioServer {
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

  AudioResult loopbackOpen(uint32_t bufferMs) override { return loopback_.open(bufferMs); }
  AudioFormat loopbackFormat() const override { return loopback_.format(); }
  AudioResult loopbackStart() override { return loopback_.start(); }
  void loopbackStop() override { loopback_.stop(); }
  void loopbackSetActive(bool active) override { loopback_.setActive(active); }
  void loopbackRelease() override { loopback_.release(); }
  AudioResult nextPacketSize(uint32_t& frames) override { return loopback_.nextPacketSize(frames); }
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) override {
    return loopback_.getPacket(data, frames, flags);
  }
  AudioResult releasePacket(uint32_t frames) override { return loopback_.releasePacket(frames); }
  void loopbackRunPasses(LoopbackPass& pass) override { loopback_.runPasses(pass); }
  void loopbackWake() override { loopback_.wake(); }
  void loopbackEndPasses() override { loopback_.endPasses(); }
  void loopbackAwaitPassEnd() override { loopback_.awaitPassEnd(); }

  bool listSources(std::vector<AudioSourceInfo>& out) override { return device_.listSources(out); }
  AudioResult setActivePort(const std::string& source, const std::string& port) override {
    return device_.setActivePort(source, port);
  }
  AudioResult deviceCreate(const std::string& source) override { return device_.create(source); }
  AudioResult deviceConnect() override { return device_.connect(); }
  AudioResult deviceStartDelivery(AudioBufferSink& sink) override {
    return device_.startDelivery(sink);
  }
  bool deviceFormat(AudioFormat& out) override { return device_.format(out); }
  AudioResult deviceRun() override { return device_.run(); }
  void deviceStop() override { device_.stop(); }
  void setDeviceEventHandler(std::function<void()> handler) override {
    device_.setEventHandler(std::move(handler));
  }
  bool nextDeviceEvent(int& code) override { return device_.nextEvent(code); }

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
