#pragma once

#include <cstdint>
#include <string>

#include "platform/audio_server.h"
#include "platform/pulse/pulse_context.h"

namespace tw {

// The loopback record stream: the default sink's monitor as float32 stereo at 44100 Hz, kept on
// the default sink as it changes and opened again after a lost connection, corked while nobody
// takes its audio. The main loop's rules are in pulse_context.h.
//
// The capture pass runs here, on the main loop's thread, inside the stream's read callback: the
// loop has just woken for the fragment and holds its lock, so the pass peeks each fragment,
// converts it, hands it to the packetizer (whose sends never wait: a slow client's frames queue
// in the connection writer) and drops it, for every fragment that is there, then returns. One
// wake-up a fragment, and no other thread, condition variable or lock of ours in the way. A
// second thread woken by the callback cost three wake-ups a fragment: the callback's signal, the
// drop made off the loop (which wakes the loop again to give the memory back) and the lock
// handed between the two.
//
// Where the capture's operations run now:
//   - user-interface thread, taking the loop's lock: open (initialise), start, stop, release,
//     awaitPassEnd (the Stop's wait for a pass under way);
//   - any other thread, taking the loop's lock: wake (a client asks for audio, capture starts),
//     endPasses (the end of the process);
//   - the main loop's thread, lock held: the pass itself (the flags, the format, reading the
//     packets, conversion, the test recording, the hand-over to the packetizer and to the web
//     door's listeners), the pass's setActive, and the server's callbacks.
class PulseLoopback : public PulseContextListener {
 public:
  // The fragment the server hands over, chosen per audio server from bench/audio_latency.sh
  // (TW_BENCH_FRAGMENTS=1: the loopback path in-process, no TCP, 48 kHz float null sink, clicks
  // from a 50 ms player, three 8 s sessions per size, in turn; CPU in % of one core, the loop
  // thread that runs the passes + the daemon's share beyond the player's), on a loaded machine
  // shared with other work. The module is the server's own TCP streamer in the same run.
  //   fragment      PulseAudio median / p95 ms, CPU     PipeWire median / p95 ms, CPU
  //   (floor)       25.1 / 26.1                         32.0 / 42.6
  //   (module)      37.4 / 37.7         0.0 + 0.9       42.4 / 43.4         0.0 + 0.1
  //   128 frames    26.1 / 29.1         1.0 + 2.4       37.2 / 47.9         0.7 + 1.4
  //   256 frames    23.3 / 29.2         0.6 + 1.1       37.2 / 42.6         0.7 + 1.3
  //   441 (10 ms)   29.9 / 30.0         0.4 + 0.6       42.5 / 48.0         0.5 + 1.3
  //   1024 frames   25.1 / 37.6         0.5 + 0.6       53.2 / 63.9         0.4 + 0.0
  // A session's latency is settled by where its clicks fall against the fragments, so three
  // sessions give a coarse median (the floor itself moved by 8 ms between runs); the p95 follows
  // the fragment. PulseAudio's daemon charges each fragment: 441 frames halve its share and ours
  // against 256 for under a millisecond of p95, still well below the module's. PipeWire's
  // charges much the same whatever the fragment, while its latency follows the fragment: 441
  // frames would cost 5 ms for 0.2 points, so it keeps a link frame's 256. Smaller fragments
  // than a link frame gain nothing and cost more on both.
  static constexpr uint32_t kPulseAudioFragmentFrames = 441;
  static constexpr uint32_t kPipeWireFragmentFrames = 256;

  explicit PulseLoopback(PulseContext& context) : context_(context) {}

  // User-interface thread: the calls of the AudioServer interface that bear the same names.
  AudioResult open(uint32_t bufferMs);
  AudioFormat format() const { return format_; }
  AudioResult start();
  void stop();
  void release();
  void awaitPassEnd();
  // Inside a pass (or, taking the loop's lock, on any other thread).
  void setActive(bool active);

  // The passes: started once, woken from any thread, ended at the end of the process.
  void runPasses(LoopbackPass& pass);
  void wake();
  void endPasses();

  // Inside a pass, on the main loop's thread: the stream's fragments in place, peeked and
  // dropped.
  AudioResult nextPacketSize(uint32_t& frames);
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags);
  AudioResult releasePacket(uint32_t frames);

  // The fragment size streams opened from now on ask for, in place of the audio server's own
  // choice (benchmarks compare sizes); 0: the choice above.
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

  // Runs passes while the pass asks for more; main loop's thread, lock held.
  void runPassesLocked();
  static void onWake(pa_mainloop_api* api, pa_defer_event* event, void* self);
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onFlushed(pa_stream* stream, int success, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);

  PulseContext& context_;
  uint32_t fragmentFrames_ = 0;
  bool onPipeWire_ = false;  // the server is PipeWire's pulse server

  // What the user-interface thread asked for, and the stream that serves it now.
  bool wanted_ = false;   // between open and release
  bool started_ = false;  // between start and stop
  bool active_ = false;   // someone takes the audio (the pass says)
  bool corked_ = true;    // as last asked of the server
  // Resumed, and the server has not yet confirmed the flush asked for with it: what the stream
  // holds is an earlier listener's audio.
  bool stale_ = false;
  // The stream asked for next only takes the place of a paused one (not logged as a move).
  bool renewal_ = false;
  bool openFailed_ = false;
  bool announced_ = false;  // the first recording of this open has been logged
  pa_stream* stream_ = nullptr;
  bool wasReady_ = false;  // the current stream is ready (as its state callback last said)
  int failures_ = 0;       // in a row, before a stream became ready
  uint32_t sinkIndex_ = PA_INVALID_INDEX;
  std::string sink_;
  uint32_t bufferMs_ = 0;
  AudioFormat format_;

  // The passes (main loop's lock).
  LoopbackPass* pass_ = nullptr;
  pa_defer_event* wakeEvent_ = nullptr;
  bool inPass_ = false;

  // The fragment peeked by nextPacketSize() until its release (inside a pass): its whole
  // frames, and all its bytes, which the release drops.
  const void* peeked_ = nullptr;
  size_t peekedBytes_ = 0;
  size_t peekedLength_ = 0;
  // What the stream holds for us: the length its read callback last gave, less what was dropped
  // since. Audio only arrives on the loop, which then calls the read callback, so once this is
  // spent nothing is there, and the pass ends without asking the library again (a peek costs it
  // a system call).
  size_t readable_ = 0;
};

}  // namespace tw
