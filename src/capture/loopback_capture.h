#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "capture/wav_recorder.h"
#include "core/server_state.h"
#include "platform/audio_server.h"
#include "platform/dialog.h"
#include "stream/stream_packetizer.h"

namespace tw {

// Captures what the PC plays through the loopback stream of the audio layer and turns it into
// the link's stream: 16-bit stereo at 44100 Hz. The user-interface thread initialises, starts,
// stops and releases the stream (through the capture control); the capture thread, run(), reads
// every pending packet each pass, converts and reduces it, writes it to the test recording and
// hands it to the packetizer while a client listens. While neither a client listens nor a
// recording runs, the thread has the stream corked (so that the sink can suspend) and sleeps
// until wakeCapture(). A listener's first frame is live audio: the audio layer throws away what
// the stream held while it was corked, only audio read while the client listened is handed over,
// and the packetizer is emptied of an earlier listener's part frame before the first hand-over.
class LoopbackCapture {
 public:
  static constexpr uint32_t kBufferBytes = 131072;
  static constexpr uint32_t kCycleFrames = 480;  // 441 of every 480 input frames are kept

  // What the capture thread does after a pass. It never pauses for a fixed time: it sleeps until
  // the stream has a fragment (or someone wakes it) and hands what it read over at once.
  enum class Pause {
    kIdle,         // nobody takes the audio (or capture does not run): wait for wakeCapture()
    kAwaitPacket,  // someone takes the audio and all it had was read: wait for the next fragment
    kMore,         // nobody takes the audio but a corked stream's rest was read: a pass at once
    kEnd,          // the mix format is unsupported: the thread ends
  };
  // The longest wait for a fragment before the thread looks at its flags again: a running
  // stream delivers one every few milliseconds, so this bound only matters while the stream is
  // being moved or made again, and at the end of the process.
  static constexpr std::chrono::milliseconds kPacketWaitLimit{100};

  LoopbackCapture(ServerState& state, AudioServer& audio, StreamPacketizer& packetizer,
                  WavRecorder& recorder, Dialog& dialog);

  // --- User-interface thread.
  // Opens the loopback stream with `bufferSeconds` of capacity; 0 on success.
  AudioResult initialise(float bufferSeconds);
  void format(AudioFormat& out) const;
  AudioResult start();
  void stop();
  void release();
  // Returns once the capture thread is outside any pass (the stop side's guarantee that the
  // stream is no longer in use once `captureRunning` is 0).
  void waitForPassEnd();

  // --- Capture thread.
  // Drains every pending packet into `destination`; the bytes written, 0 on any failure.
  uint32_t readPackets(uint8_t* destination, uint32_t capacity);
  // One pass of the thread; tests drive it directly.
  Pause runPass();
  // The thread's body: passes until the format is unsupported or requestQuit().
  void run();
  void requestQuit();

  // Converts `inputFrames` stereo float frames to 16-bit stereo in `output`, dropping the frames
  // that the 480-to-441 reduction drops when `reduceRate`; `dropPhase` runs on across calls.
  // Returns the frames written.
  static uint32_t convertFloatFrames(const uint8_t* input, uint32_t inputFrames, int16_t* output,
                                     uint32_t& dropPhase, bool reduceRate);
  // One float sample as the conversion rounds it.
  static int16_t floatToSample(float x);

  uint32_t dropPhase() const { return dropPhase_; }

 private:
  // Tells the audio layer whether anyone takes the audio, when that changes.
  void setActive(bool active);

  ServerState& state_;
  AudioServer& audio_;
  StreamPacketizer& packetizer_;
  WavRecorder& recorder_;
  Dialog& dialog_;

  // Capture thread state, kept for the thread's whole life.
  bool formatKnown_ = false;
  bool floatSamples_ = false;
  bool reduceRate_ = false;
  uint32_t dropPhase_ = 0;
  bool active_ = false;
  bool handingOver_ = false;  // the current listener has had audio from this thread
  alignas(8) std::array<uint8_t, kBufferBytes> rawBuffer_{};
  alignas(8) std::array<int16_t, kBufferBytes / 2> pcmBuffer_{};

  std::mutex passLock_;  // held by the capture thread for the length of a pass
  std::atomic<bool> quit_{false};
};

}  // namespace tw
