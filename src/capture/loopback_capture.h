#pragma once

#include <array>
#include <cstdint>

#include "capture/wav_recorder.h"
#include "core/server_state.h"
#include "platform/audio_server.h"
#include "platform/dialog.h"
#include "stream/stream_packetizer.h"

namespace tw {

// Captures what the PC plays through the loopback stream of the audio layer and turns it into
// the link's stream: 16-bit stereo at 44100 Hz. The user-interface thread initialises, starts,
// stops and releases the stream (through the capture control); the capture pass, runPass(), reads
// every pending packet, converts and reduces it, writes it to the test recording and hands it to
// the packetizer while a client listens. The pass runs on the audio layer's own loop thread, each
// time the stream has fragments and when woken (wakeCapture): the loop that woke for a fragment
// takes it, with no thread of ours between the two (see pulse_loopback.h). While neither a client
// listens nor a recording runs, the stream is corked (so that the sink can suspend) and no pass
// runs until a wake. A listener's first frame is live audio: the audio layer throws away what the
// stream held while it was corked, only audio read while the client listened is handed over, and
// the packetizer is emptied of an earlier listener's part frame before the first hand-over.
class LoopbackCapture : public LoopbackPass, public CaptureWaker {
 public:
  static constexpr uint32_t kBufferBytes = 131072;
  static constexpr uint32_t kCycleFrames = 480;  // 441 of every 480 input frames are kept

  // What follows a pass. The pass never pauses for a fixed time: the layer runs the next one
  // when the stream has a fragment (or someone wakes it), and the audio is handed over at once.
  enum class Pause {
    kIdle,         // nobody takes the audio (or capture does not run): until wakeCapture()
    kAwaitPacket,  // someone takes the audio and all it had was read: until the next fragment
    kMore,         // nobody takes the audio but a corked stream's rest was read: a pass at once
    kEnd,          // the mix format is unsupported: no more passes
  };

  LoopbackCapture(ServerState& state, AudioServer& audio, StreamPacketizer& packetizer,
                  WavRecorder& recorder, Dialog& dialog);

  // --- User-interface thread.
  // Opens the loopback stream with `bufferSeconds` of capacity; 0 on success.
  AudioResult initialise(float bufferSeconds);
  void format(AudioFormat& out) const;
  AudioResult start();
  void stop();
  void release();
  // Returns once no pass is under way (the stop side's guarantee that the stream is no longer
  // in use once `captureRunning` is 0).
  void waitForPassEnd();
  // Has the audio layer run the passes from now on, and wakeCapture() reach them; once, at
  // start-up. endPasses() ends them (the end of the process); any thread.
  void startPasses();
  void endPasses();

  // --- Inside a pass (the audio layer's loop thread).
  // Drains every pending packet into `destination`; the bytes written, 0 on any failure.
  uint32_t readPackets(uint8_t* destination, uint32_t capacity);
  // One pass; tests drive it directly.
  Pause runPass();
  // LoopbackPass: runPass() as the layer runs it.
  Next loopbackPass() override;

  // CaptureWaker: a pass soon. Any thread.
  void wakeCapture() override { audio_.loopbackWake(); }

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

  // The passes' state, kept for the process's whole life.
  bool formatKnown_ = false;
  bool floatSamples_ = false;
  bool reduceRate_ = false;
  uint32_t dropPhase_ = 0;
  bool active_ = false;
  bool handingOver_ = false;  // the current listener has had audio from this thread
  alignas(8) std::array<uint8_t, kBufferBytes> rawBuffer_{};
  alignas(8) std::array<int16_t, kBufferBytes / 2> pcmBuffer_{};
  bool passesStarted_ = false;  // user-interface thread
};

}  // namespace tw
