// The audio layer of the Windows build until its Core Audio backend is in: a layer whose loop
// runs with no server behind it, as libpulse's does on a Linux desktop without an audio server.
// Start-up then finds no loopback and no capture device, says so, and serves without sound.
#include <functional>
#include <memory>

#include "platform/audio_server.h"
#include "platform/writable_watch.h"

namespace tw {
namespace {

// No loop to drain on: what a slow client could not take goes out with the next send.
class NoWritableWatch : public WritableWatch {
 public:
  void setDrain(std::function<bool()> /*drain*/) override {}
  void watch(int /*socket*/) override {}
  void unwatch() override {}
};

class NoAudioServer : public AudioServer {
 public:
  bool startLoop() override { return true; }
  bool connected() override { return false; }
  void setConnectionHandler(std::function<void()> /*handler*/) override {}
  WritableWatch& writableWatch() override { return watch_; }
  AudioResult loopbackOpen(uint32_t /*bufferMs*/) override { return kAudioFailed; }
  AudioFormat loopbackFormat() const override { return {}; }
  AudioResult loopbackStart() override { return kAudioFailed; }
  void loopbackStop() override {}
  void loopbackSetActive(bool /*active*/) override {}
  void loopbackRelease() override {}
  // No stream ever starts, so no pass ever runs.
  void loopbackRunPasses(LoopbackPass& /*pass*/) override {}
  void loopbackWake() override {}
  void loopbackEndPasses() override {}
  void loopbackAwaitPassEnd() override {}
  AudioResult nextPacketSize(uint32_t& frames) override {
    frames = 0;
    return kAudioFailed;
  }
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) override {
    data = nullptr;
    frames = 0;
    flags = 0;
    return kAudioFailed;
  }
  AudioResult releasePacket(uint32_t /*frames*/) override { return kAudioFailed; }
  bool listSources(std::vector<AudioSourceInfo>& out) override {
    out.clear();
    return false;
  }
  AudioResult setActivePort(const std::string& /*source*/, const std::string& /*port*/) override {
    return kAudioFailed;
  }
  AudioResult deviceCreate(const std::string& /*source*/) override { return kAudioFailed; }
  AudioResult deviceConnect() override { return kAudioFailed; }
  AudioResult deviceStartDelivery(AudioBufferSink& /*sink*/) override { return kAudioFailed; }
  bool deviceFormat(AudioFormat& /*out*/) override { return false; }
  AudioResult deviceRun() override { return kAudioFailed; }
  void deviceStop() override {}
  void setDeviceEventHandler(std::function<void()> /*handler*/) override {}
  bool nextDeviceEvent(int& /*code*/) override { return false; }

 private:
  NoWritableWatch watch_;
};

}  // namespace

std::unique_ptr<AudioServer> makeAudioServer() {
  return std::make_unique<NoAudioServer>();
}

}  // namespace tw
