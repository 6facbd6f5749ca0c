#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/audio_server.h"
#include "platform/pulse/pulse_context.h"

namespace tw {

// The loopback record stream: the default sink's monitor as float32 stereo at 44100 Hz, kept on
// the default sink as it changes and opened again after a lost connection, corked while nobody
// takes its audio. The main loop's rules are in pulse_context.h.
class PulseLoopback : public PulseContextListener {
 public:
  // The fragment the server hands over: one frame of the link (256 sample frames, 5.8 ms).
  // Measured with bench/audio_latency.sh (TW_BENCH_FRAGMENTS=2: the loopback path in-process,
  // no TCP, 48 kHz float null sink, clicks from a 50 ms player, three 8 s sessions per size; CPU
  // in % of one core, the capture thread + the daemon's share) on a loaded, shared machine:
  //   fragment      PulseAudio median / p95 ms, CPU     PipeWire median / p95 ms, CPU
  //   (floor)       23.2 / 30.1                         32.0 / 42.6
  //   128 frames    29.6 / 35.5   1.8 + 3.8             37.3 / 48.1   0.7 + 3.5
  //   256 frames    29.3 / 35.2   1.2 + 2.4             37.2 / 42.7   0.7 + 3.3
  //   441 (10 ms)   36.9 / 40.5   0.8 + 1.3             42.5 / 48.2   0.5 + 3.5
  //   1024 frames   37.7 / 43.2   0.8 + 1.5             53.2 / 64.8   0.3 + 0.9
  // Smaller fragments than a frame gain nothing and cost more; larger ones wait for a whole
  // fragment before the packetizer can send the frame a click falls in.
  static constexpr uint32_t kDefaultFragmentFrames = 256;

  explicit PulseLoopback(PulseContext& context) : context_(context) {}

  // User-interface thread: the calls of the AudioServer interface that bear the same names.
  AudioResult open(uint32_t bufferMs);
  AudioFormat format() const { return format_; }
  AudioResult start();
  void stop();
  void setActive(bool active);
  void release();

  // Capture thread.
  AudioResult nextPacketSize(uint32_t& frames);
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags);
  AudioResult releasePacket(uint32_t frames);
  void waitForPacket(std::chrono::milliseconds limit);

  // The fragment size streams opened from now on ask for (benchmarks compare sizes).
  void setFragmentFrames(uint32_t frames) { fragmentFrames_ = frames; }

  // PulseContextListener.
  void contextReady() override;
  void contextLost() override {
    dropStreamLocked();
    renewal_ = false;
  }
  void contextDropped() override {
    dropStreamLocked();
    renewal_ = false;
  }
  void serverChanged() override;
  void sinkRemoved(uint32_t index) override;

 private:
  // Asks for the default sink and puts the stream on its monitor unless it is there.
  void followDefaultSinkLocked();
  void recordSinkLocked(const pa_sink_info& sink);
  // Pauses or resumes the stream as started and active say, without waiting: a pause puts a
  // fresh stream, made paused, in place of the running one, so that a resume is always live.
  void applyCorkLocked();
  void dropStreamLocked();
  // Drops every fragment the stream holds now.
  void discardPendingLocked();

  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onFlushed(pa_stream* stream, int success, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);

  PulseContext& context_;
  uint32_t fragmentFrames_ = kDefaultFragmentFrames;

  // What the user-interface thread asked for, and the stream that serves it now.
  bool wanted_ = false;   // between open and release
  bool started_ = false;  // between start and stop
  bool active_ = false;   // someone takes the audio (the capture thread says)
  bool corked_ = true;    // as last asked of the server
  // Resumed, and the server has not yet confirmed the flush asked for with it: what the stream
  // holds is an earlier listener's audio.
  bool stale_ = false;
  // The stream asked for next only takes the place of a paused one (not logged as a move).
  bool renewal_ = false;
  bool openFailed_ = false;
  bool announced_ = false;  // the first recording of this open has been logged
  pa_stream* stream_ = nullptr;
  bool wasReady_ = false;
  int failures_ = 0;  // in a row, before a stream became ready
  uint32_t sinkIndex_ = PA_INVALID_INDEX;
  std::string sink_;
  uint32_t bufferMs_ = 0;
  AudioFormat format_;

  // Fragments that arrived, counted for the capture thread's wait.
  std::mutex readyLock_;
  std::condition_variable readyWake_;
  uint64_t readyCount_ = 0;

  // The packet handed out by nextPacketSize() until its release: a copy, taken and dropped from
  // the stream in one hold of the lock. Capture thread only.
  bool havePacket_ = false;
  bool packetHole_ = false;
  size_t packetBytes_ = 0;
  std::array<uint8_t, 131072> packet_{};
};

}  // namespace tw
