#pragma once

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio_server.h"

namespace tw {

// The audio layer over libpulse: one threaded main loop and one context, created once, serving
// the loopback record stream and the capture-device record stream. Works against PulseAudio and
// against PipeWire's pulse server alike.
//
// libpulse callbacks run on the main loop's thread with its lock held; they only signal (the main
// loop's waiters, or our own condition variables). Everything else takes the main loop's lock for
// the few calls it makes and never waits on the server without a bound.
class PulseAudioServer : public AudioServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer() override;
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool startLoop() override;
  bool connected() override;

  AudioResult loopbackOpen(uint32_t bufferMs) override;
  AudioFormat loopbackFormat() const override { return loopbackFormat_; }
  AudioResult loopbackStart() override;
  void loopbackStop() override;
  void loopbackRelease() override;
  AudioResult nextPacketSize(uint32_t& frames) override;
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) override;
  AudioResult releasePacket(uint32_t frames) override;
  void waitForPacket(std::chrono::milliseconds limit) override;

  bool listSources(std::vector<AudioSourceInfo>& out) override;
  AudioResult setActivePort(const std::string& source, const std::string& port) override;
  AudioResult deviceCreate(const std::string& source) override;
  AudioResult deviceConnect() override;
  AudioResult deviceStartDelivery(AudioBufferSink& sink) override;
  bool deviceFormat(AudioFormat& out) override;
  AudioResult deviceRun() override;
  void deviceStop() override;
  void setDeviceEventHandler(std::function<void()> handler) override;
  bool nextDeviceEvent(int& code) override;

 private:
  class Locked;

  bool connectLocked();
  // Waits (lock held, released while waiting) until `done` or the time-out; true if done.
  bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Waits for `op` to finish, then drops it; true if it completed.
  bool finishOperation(pa_operation* op);
  bool waitStreamReady(pa_stream* stream);
  // Pauses or resumes a stream and waits for the server's answer; true when it succeeded.
  bool corkLocked(pa_stream* stream, bool pause);
  void releaseLoopbackLocked();
  void releaseDeviceLocked();
  void disconnectStreamLocked(pa_stream* stream);
  void deliveryThread();

  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onLoopbackRead(pa_stream* stream, size_t bytes, void* self);
  static void onDeviceRead(pa_stream* stream, size_t bytes, void* self);
  static void onDeviceState(pa_stream* stream, void* self);
  static void onSuccess(pa_context* context, int success, void* flag);

  pa_threaded_mainloop* loop_ = nullptr;
  bool loopRunning_ = false;
  pa_context* context_ = nullptr;

  // Loopback stream; the packet handed out by nextPacketSize() until its release.
  pa_stream* loopback_ = nullptr;
  AudioFormat loopbackFormat_;
  bool havePacket_ = false;
  const void* packetData_ = nullptr;
  size_t packetBytes_ = 0;
  std::mutex readyLock_;
  std::condition_variable readyWake_;
  uint64_t readyCount_ = 0;

  // Capture-device stream and its delivery thread.
  pa_stream* device_ = nullptr;
  std::string deviceSource_;
  std::atomic<bool> deviceRunning_{false};
  std::thread delivery_;
  AudioBufferSink* sink_ = nullptr;
  std::mutex deliveryLock_;  // held while a buffer is handed to the sink
  std::mutex deviceWakeLock_;
  std::condition_variable deviceWake_;
  uint64_t deviceReadyCount_ = 0;
  bool deliveryQuit_ = false;
  std::array<uint8_t, 65536> deliveryBuffer_{};
  std::mutex eventLock_;
  std::deque<int> events_;
  std::function<void()> eventHandler_;
};

}  // namespace tw
