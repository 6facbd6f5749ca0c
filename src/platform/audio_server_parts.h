#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_server.h"

namespace tw {

// The calls of AudioServer that a backend's two stream parts carry out, handed to them: the
// loopback's (`loopbackOpen` as `open`, `loopbackRunPasses` as `runPasses`, the packet calls as
// they are) and the capture device's (`deviceCreate` as `create`, `setDeviceEventHandler` as
// `setEventHandler`, `nextDeviceEvent` as `nextEvent`, the source calls as they are). A backend's
// server derives from it, owns both parts and the connection they share, and adds the rest of the
// interface. The parts are not touched before the server's own constructor runs.
template <typename Loopback, typename Device>
class AudioServerParts : public AudioServer {
 public:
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

 protected:
  // The derived server's own members, made after this base.
  AudioServerParts(Loopback& loopback, Device& device) : loopback_(loopback), device_(device) {}

 private:
  Loopback& loopback_;
  Device& device_;
};

}  // namespace tw
