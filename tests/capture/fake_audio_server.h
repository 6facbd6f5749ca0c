#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_server.h"

namespace tw::test {

// A writable watch that only counts: the writer's next send drains its queue.
class FakeWritableWatch : public WritableWatch {
 public:
  void setDrain(std::function<bool()> d) override { drain = std::move(d); }
  void watch(int) override { ++watches; }
  void unwatch() override { ++unwatches; }
  std::function<bool()> drain;
  std::atomic<int> watches{0};
  std::atomic<int> unwatches{0};
};

// The audio layer in memory: a queue of loopback packets the test fills, a list of sources with
// ports, and a record of what was asked of it. Every result can be made to fail.
class FakeAudioServer : public AudioServer {
 public:
  struct Packet {
    std::vector<uint8_t> data;
    uint32_t frames = 0;
    uint32_t flags = 0;
  };

  // --- What the test sets.
  bool loopOk = true;
  bool reachable = true;
  AudioResult openResult = kAudioOk;
  AudioResult startResult = kAudioOk;
  AudioFormat format = floatFormat(48000);
  std::deque<Packet> packets;
  bool failNextPacketSize = false;
  // The default of -1 matches no call, because getPacketCalls starts at 0 and counts up.
  int failGetPacketAt = -1;  // the getPacket call (from 0) that fails
  int getPacketCalls = 0;
  bool listOk = true;
  std::vector<AudioSourceInfo> sources;
  AudioResult createResult = kAudioOk;
  AudioResult connectResult = kAudioOk;
  AudioResult deliveryResult = kAudioOk;
  bool formatOk = true;
  AudioFormat deviceFormatValue = pcmFormat(44100, 2);
  std::deque<int> events;
  std::function<void()> onLoopbackStart;  // runs inside loopbackStart()
  std::function<void()> onDeviceRun;      // runs inside deviceRun()

  // --- What the test reads back.
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> portsSet;
  std::string createdOn;
  uint32_t openedBufferMs = 0;
  AudioBufferSink* sink = nullptr;
  int deliveryStarts = 0;

  // The tag follows the sample size: 32 bits is float, another size is tagged PCM. Stereo at 48000
  // and 32 bits gives blockAlign 32 / 8 * 2 = 8 and 384000 bytes a second.
  static AudioFormat floatFormat(uint32_t rate, uint16_t bits = 32) {
    AudioFormat f;
    f.formatTag = bits == 32 ? AudioFormat::kTagFloat : AudioFormat::kTagPcm;
    f.channels = 2;
    f.samplesPerSec = rate;
    f.bitsPerSample = bits;
    f.blockAlign = static_cast<uint16_t>(bits / 8 * 2);
    f.avgBytesPerSec = rate * f.blockAlign;
    return f;
  }
  static AudioFormat pcmFormat(uint32_t rate, uint16_t channels) {
    AudioFormat f;
    f.formatTag = AudioFormat::kTagPcm;
    f.channels = channels;
    f.samplesPerSec = rate;
    f.bitsPerSample = 16;
    f.blockAlign = static_cast<uint16_t>(2 * channels);
    f.avgBytesPerSec = rate * f.blockAlign;
    return f;
  }

  // Queues a packet of `bytes` (whole frames of the current format).
  void queue(std::vector<uint8_t> bytes, uint32_t flags = 0) {
    Packet p;
    // The size must be taken before the move below empties `bytes`. It is divided by the format in
    // force now, so a test sets `format` first: 3840 bytes are 480 frames at 8 bytes each, but 960
    // at 4.
    p.frames = static_cast<uint32_t>(bytes.size() / format.blockAlign);
    p.data = std::move(bytes);
    p.flags = flags;
    packets.push_back(std::move(p));
  }

  WritableWatch& writableWatch() override { return sendWatch; }
  FakeWritableWatch sendWatch;

  bool startLoop() override { return loopOk; }
  bool connected() override { return reachable; }
  void setConnectionHandler(std::function<void()> handler) override {
    connectionHandler = std::move(handler);
  }
  std::function<void()> connectionHandler;

  AudioResult loopbackOpen(uint32_t bufferMs) override {
    calls.push_back("loopbackOpen");
    openedBufferMs = bufferMs;
    return openResult;
  }
  AudioFormat loopbackFormat() const override { return format; }
  AudioResult loopbackStart() override {
    calls.push_back("loopbackStart");
    if (onLoopbackStart) onLoopbackStart();
    return startResult;
  }
  void loopbackStop() override { calls.push_back("loopbackStop"); }
  void loopbackSetActive(bool active) override {
    activity.push_back(active);
    ++activityChanges;
  }
  std::vector<bool> activity;           // every change of activity, in order
  std::atomic<int> activityChanges{0};  // the same, for a test that watches another thread
  void loopbackRelease() override { calls.push_back("loopbackRelease"); }
  AudioResult nextPacketSize(uint32_t& frames) override {
    frames = 0;
    if (failNextPacketSize) return kAudioFailed;
    if (!packets.empty()) frames = packets.front().frames;
    return kAudioOk;
  }
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) override {
    if (packets.empty() || getPacketCalls++ == failGetPacketAt) return kAudioFailed;
    data = packets.front().data.data();
    frames = packets.front().frames;
    flags = packets.front().flags;
    return kAudioOk;
  }
  AudioResult releasePacket(uint32_t) override {
    if (packets.empty()) return kAudioFailed;
    packets.pop_front();
    ++released;
    return kAudioOk;
  }
  // The passes: the test runs them (runPasses), as the layer's loop would.
  void loopbackRunPasses(LoopbackPass& p) override { pass = &p; }
  void loopbackWake() override { ++wakes; }
  void loopbackEndPasses() override { pass = nullptr; }
  void loopbackAwaitPassEnd() override { ++passEndWaits; }
  // Runs passes as the layer does after a fragment or a wake: while the pass asks for more.
  LoopbackPass::Next runPasses() {
    LoopbackPass::Next next = LoopbackPass::Next::kWait;
    while (pass != nullptr && (next = pass->loopbackPass()) == LoopbackPass::Next::kAgain) {
    }
    if (next == LoopbackPass::Next::kEnd) pass = nullptr;
    return next;
  }
  LoopbackPass* pass = nullptr;
  std::atomic<int> wakes{0};
  int passEndWaits = 0;
  int released = 0;

  bool listSources(std::vector<AudioSourceInfo>& out) override {
    // The list is copied out even when listOk is false.
    out = sources;
    return listOk;
  }
  AudioResult setActivePort(const std::string& source, const std::string& port) override {
    portsSet.emplace_back(source, port);
    return kAudioOk;
  }
  AudioResult deviceCreate(const std::string& source) override {
    calls.push_back("deviceCreate");
    createdOn = source;
    return createResult;
  }
  AudioResult deviceConnect() override {
    calls.push_back("deviceConnect");
    return connectResult;
  }
  AudioResult deviceStartDelivery(AudioBufferSink& s) override {
    calls.push_back("deviceStartDelivery");
    ++deliveryStarts;
    // Kept only when delivery starts, so a null `sink` after a call means it was refused. The
    // object belongs to the caller and must outlive its use here.
    if (deliveryResult == kAudioOk) sink = &s;
    return deliveryResult;
  }
  bool deviceFormat(AudioFormat& out) override {
    out = deviceFormatValue;
    return formatOk;
  }
  AudioResult deviceRun() override {
    calls.push_back("deviceRun");
    if (onDeviceRun) onDeviceRun();
    return kAudioOk;
  }
  void deviceStop() override { calls.push_back("deviceStop"); }
  void setDeviceEventHandler(std::function<void()> handler) override {
    eventHandler = std::move(handler);
  }
  bool nextDeviceEvent(int& code) override {
    if (events.empty()) return false;
    code = events.front();
    events.pop_front();
    return true;
  }
  std::function<void()> eventHandler;

  // How often `name` was called.
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls) n += c == name;
    return n;
  }
};

// Bytes of stereo float frames.
inline std::vector<uint8_t> floatFrames(const std::vector<std::pair<float, float>>& frames) {
  // Eight bytes a frame: left float, then right float, the interleaved layout that floatFormat()
  // describes at 32 bits.
  std::vector<uint8_t> bytes(frames.size() * 8);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::memcpy(&bytes[i * 8], &frames[i].first, 4);
    std::memcpy(&bytes[i * 8 + 4], &frames[i].second, 4);
  }
  return bytes;
}

}  // namespace tw::test
