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
  void setConnectionHandler(std::function<void()> handler) override;

  AudioResult loopbackOpen(uint32_t bufferMs) override;
  AudioFormat loopbackFormat() const override { return loopbackFormat_; }
  AudioResult loopbackStart() override;
  void loopbackStop() override;
  void loopbackSetActive(bool active) override;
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
  // A fresh context in place of the old one, connecting; false if it cannot even begin.
  bool newContextLocked();
  void dropContextLocked();
  void scheduleRetryLocked();
  // Tells the connection handler, once per connection, as soon as the server has a default sink.
  void checkUsableLocked();
  // Waits (lock held, released while waiting) until `done` or the time-out; true if done.
  bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Waits for `op` to finish, then drops it; true if it completed.
  bool finishOperation(pa_operation* op);
  bool waitStreamReady(pa_stream* stream);
  // Pauses or resumes a stream and waits for the server's answer; true when it succeeded.
  bool corkLocked(pa_stream* stream, bool pause);
  // Asks for the default sink and puts the loopback stream on its monitor unless it is there.
  void followDefaultSinkLocked();
  void recordSinkLocked(const pa_sink_info& sink);
  // Corks or resumes the loopback stream as started and active say, without waiting.
  void applyCorkLocked();
  void dropLoopbackStreamLocked();
  void releaseDeviceLocked();
  void disconnectStreamLocked(pa_stream* stream);
  void deliveryThread();

  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* self);
  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                      void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  static void onLoopbackState(pa_stream* stream, void* self);
  static void onLoopbackRead(pa_stream* stream, size_t bytes, void* self);
  static void onDeviceRead(pa_stream* stream, size_t bytes, void* self);
  static void onDeviceState(pa_stream* stream, void* self);
  static void onSuccess(pa_context* context, int success, void* flag);

  pa_threaded_mainloop* loop_ = nullptr;
  bool loopRunning_ = false;
  pa_context* context_ = nullptr;
  bool contextWasReady_ = false;    // the current context has been ready (its loss is news)
  pa_time_event* retry_ = nullptr;  // the next attempt to connect, while none is ready
  std::chrono::milliseconds retryPause_{0};
  std::mutex handlerLock_;
  std::function<void()> connectionHandler_;
  bool usableAnnounced_ = false;  // the handler has heard of the current connection

  // Loopback: what the user-interface thread asked for, and the stream that serves it now.
  bool loopbackWanted_ = false;   // between open and release
  bool loopbackStarted_ = false;  // between start and stop
  bool loopbackActive_ = false;   // someone takes the audio (the capture thread says)
  bool loopbackCorked_ = true;    // as last asked of the server
  bool loopbackOpenFailed_ = false;
  bool loopbackAnnounced_ = false;  // the first recording of this open has been logged
  pa_stream* loopback_ = nullptr;
  bool loopbackWasReady_ = false;
  int loopbackFailures_ = 0;  // in a row, before a stream became ready
  uint32_t loopbackSinkIndex_ = PA_INVALID_INDEX;
  std::string loopbackSink_;
  uint32_t loopbackBufferMs_ = 0;
  AudioFormat loopbackFormat_;
  std::mutex readyLock_;
  std::condition_variable readyWake_;
  uint64_t readyCount_ = 0;

  // The packet handed out by nextPacketSize() until its release: a copy, taken and dropped from
  // the stream in one hold of the lock. Capture thread only.
  bool havePacket_ = false;
  bool packetHole_ = false;
  size_t packetBytes_ = 0;
  std::array<uint8_t, 131072> packet_{};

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
