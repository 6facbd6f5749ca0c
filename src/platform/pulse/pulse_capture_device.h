#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_server.h"
#include "platform/device_events.h"
#include "platform/pulse/pulse_context.h"

namespace tw {

// The capture devices: the sources that record, their ports, and one record stream on a chosen
// source, whose buffers a delivery thread of our own hands to the sink. The main loop's rules are
// in pulse_context.h; besides them, the delivery thread hands buffers over holding no lock at
// all, so that a stop never waits for a send to a slow client.
class PulseCaptureDevice : public PulseContextListener {
 public:
  explicit PulseCaptureDevice(PulseContext& context) : context_(context) {}
  ~PulseCaptureDevice() override;
  PulseCaptureDevice(const PulseCaptureDevice&) = delete;
  PulseCaptureDevice& operator=(const PulseCaptureDevice&) = delete;

  // The calls of the AudioServer interface that bear the same names (user-interface thread).
  bool listSources(std::vector<AudioSourceInfo>& out);
  AudioResult setActivePort(const std::string& source, const std::string& port);
  AudioResult create(const std::string& source);
  AudioResult connect();
  AudioResult startDelivery(AudioBufferSink& sink);
  bool format(AudioFormat& out);
  AudioResult run();
  void stop();
  void setEventHandler(std::function<void()> handler);
  bool nextEvent(int& code);
  // Ends the delivery thread; a buffer being handed over finishes first.
  void endDelivery();

  // PulseContextListener: a connection we drop takes the stream with it. A lost one fails the
  // stream by itself, which is its end of stream.
  void contextDropped() override { releaseLocked(); }
  bool holdsStreamLocked() const override { return device_ != nullptr; }

 private:
  void releaseLocked();
  void deliveryThread();
  // Copies out the next fragment of a running stream; its bytes, 0 if none.
  size_t takeFragment();

  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onState(pa_stream* stream, void* self);

  PulseContext& context_;
  pa_stream* device_ = nullptr;
  std::string source_;
  std::thread delivery_;
  AudioBufferSink* sink_ = nullptr;

  // The delivery thread's wake and the running mark, under one lock of ours (always inner):
  // the stop clears `running_` under it, and the thread looks at it under it before each
  // hand-over, so that none begins after the stop.
  std::mutex wakeLock_;
  std::condition_variable wake_;
  uint64_t readyCount_ = 0;
  bool quit_ = false;
  bool running_ = false;
  std::array<uint8_t, 65536> buffer_{};  // delivery thread only

  DeviceEvents events_;
};

}  // namespace tw
