#pragma once

#include <cstdint>
#include <string>

#include "platform/audio_server.h"
#include "platform/loopback_passes.h"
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
// What a fragment still costs (PipeWire, 256 frames, one link frame each; system calls counted
// with strace, time with perf record): 13 system calls, of which only the frame's send is ours
// and two are the library's fork check (getpid) in the peek and the drop; the rest is the
// library's loop: two polls and two reads of the socket (a packet's header and its data come in
// separate loop iterations), four writes to the loop's own wake-up pipe made from the loop's
// thread and two reads that empty it. Taking those writes away (an interposed write() on the
// loop thread, 9.2 calls a frame against 13.2, same run) left our CPU where it was (1.2 % against
// 1.1 %): the time goes to the one wake-up a fragment and to the send over loopback TCP, which
// carries the receiver's side of the connection, so a main loop of our own would not pay for
// itself.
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
  // (TW_BENCH_FRAGMENTS=2: the loopback path in-process, no TCP, 48 kHz float null sink, clicks
  // from a 50 ms player, four 8 s sessions per size, in turn with the floor; latency pooled, CPU
  // in % of one core as the median of the sessions, the loop thread that runs the passes + the
  // daemon's share beyond the player's), on a machine shared with other work.
  //   fragment      PulseAudio median / p95 ms, CPU     PipeWire median / p95 ms, CPU
  //   (floor)       30.2 / 31.3                         32.0 / 37.3
  //   256 frames    35.0 / 35.2         0.7 + 0.8       37.2 / 42.7         1.2 + 1.9
  //   441 (10 ms)   39.9 / 40.0         0.5 + 0.0       42.5 / 53.2         0.8 + 2.2
  //   512 frames    34.9 / 35.1         0.5 + 0.0       42.6 / 53.3         0.7 + 0.7
  // (A daemon's share of 0.0 is at or below what the player alone costs it.) A fragment that is
  // not a whole number of link frames (256 sample frames) leaves a part frame in the packetizer
  // after each pass, which waits for the next fragment: audio that falls there goes out a whole
  // fragment late, so that 441 frames gave PulseAudio sessions at the floor and sessions 10 ms
  // above it (p95 40.0 against the module's 37.7). With whole link frames the part frame is only
  // the few frames a pace adjustment leaves. Where a session's latency falls between the floor and
  // a fragment above it is settled by where the player's writes fall against the sink's blocks,
  // anew for each stream (the floor itself moved between 23 and 33 ms from session to session).
  // PulseAudio's daemon charges each fragment: 512 frames cost it and us the least. PipeWire's
  // latency follows the fragment: 512 frames would add 5 ms to the median and 10 ms to the p95
  // (as far as the module's 42.5 / 53.1), so it keeps a link frame's 256.
  //
  // What the fragment does to the latency on PulseAudio, and what is left above the floor. The
  // fragment is also the latency the stream asks of the monitor, so the sink renders in blocks of
  // that length (11.6 ms at 512 frames) where the floor's stream makes it render 1 ms at a time.
  // The player's writes are paced by those blocks, and a click is heard a whole number of blocks
  // after its write (23.3 or 35.0 ms at 512 frames), while the floor, measured in a session of
  // its own, lands anywhere between 23 and 33 ms from one daemon start to the next. A plain client
  // asking the server for the same fragment at 44100 Hz (the bench's "plain client" rows) takes
  // the same steps. Neither the 44100 Hz asked of the server (a plain client at 44100 Hz with 1 ms
  // fragments: 32.9 ms against the floor's 33.1 at 48000 Hz) nor the read callback or the
  // connection writer adds to it. What the loopback path adds is the link's whole frame: a frame
  // goes out only once its 256 sample frames are there, and a 48000 Hz sink's block never yields
  // a whole number of them (about 513.5 a block at 512 frames; no block short of 0.85 s gives a
  // multiple of 256 at 44100 Hz), so the part frame at the end of each block waits for the next
  // block. A click that falls in it is one block late; how many do is settled by where the
  // player's clicks fall in the blocks, anew each session: none, or nearly all of them. Two runs
  // of TW_BENCH_FRAGMENTS=2 (median / p95 ms; CPU % of one core, our loop thread + the daemon):
  //                 floor 23.1 / 24.2                        floor 28.2 / 28.3
  //   fragment      plain        loopback     CPU           plain        loopback     CPU
  //   128 frames    23.3 / 29.3  26.2 / 35.0  1.2 + 1.7
  //   256 frames    23.4 / 23.8  23.4 / 29.5  0.8 + 0.9     29.3 / 29.5  29.5 / 35.3  1.1 + 1.9
  //   441 frames                                            30.0 / 30.1  30.0 / 39.9  0.7 + 0.4
  //   512 frames    23.3 / 23.6  23.3 / 35.0  0.6 + 0.0     23.6 / 35.2  34.9 / 35.1  0.6 + 0.1
  // That is inherent to whole 1024-byte frames: a smaller fragment only shortens the block the
  // part frame waits for (256: 5.8 ms), at the daemon's cost per fragment, and even 256 frames
  // leave the median up to a block from a floor that falls between two steps. PipeWire's plain
  // clients follow the fragment the same way (floor 32.0 / 42.5; plain 256 frames 37.2 / 47.9,
  // 512 frames 42.7 / 53.5; the loopback path 32.1 / 42.6 and 42.7 / 53.4).
  //
  // So PulseAudio takes 256 frames, as PipeWire does: the whole program at 256 against 512
  // (bench/audio_latency.sh, six 8 s rounds in turn, floor 28.1 / 33.2, the module 37.4 / 37.7
  // at 0.7 % in all):
  //   256 frames    29.3 / 35.2 ms    1.4 + 1.4 %    1.0 wake-up, 11.9 system calls a frame
  //   512 frames    35.0 / 35.3 ms    1.1 + 0.5 %    0.5 wake-up,  7.9 system calls a frame
  // 512 frames cost a point less, but their part frame waits a whole 11.6 ms block: in one round
  // of those six, and in all three of another run, the p95 was 46.7 ms, 9 ms above the module's,
  // and the median sits a block above the floor in most sessions. 256 frames keep the median
  // within 2 ms of the floor and the p95 below the module's in every session measured, which a
  // listener hears, for a point of one core.
  static constexpr uint32_t kPulseAudioFragmentFrames = 256;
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
  void sinkAdded() override;
  bool holdsStreamLocked() const override { return stream_ != nullptr; }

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
  LoopbackPasses passes_;
  pa_defer_event* wakeEvent_ = nullptr;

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
