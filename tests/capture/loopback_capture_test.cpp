#include "capture/loopback_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_rig.h"

namespace tw {
namespace {

using test::FakeAudioServer;
using test::floatFrames;

// Input frame i of a ramp carries i in its left sample (as i / 32767), so the output tells which
// input frames were kept.
std::vector<uint8_t> rampFrames(uint32_t first, uint32_t count) {
  std::vector<std::pair<float, float>> frames;
  for (uint32_t i = 0; i < count; ++i) {
    // The wrap at 30000 keeps codes below 32767, so a ramp sample does not saturate. Frames 29999
    // and 30000 carry 29999 and 0.
    float code = static_cast<float>((first + i) % 30000) / 32767.0f;
    frames.emplace_back(code, -code);
  }
  return floatFrames(frames);
}

TEST(LoopbackConversion, RoundsFloatSamplesAsTheCaptureThreadDoes) {
  // The rows agree with scaling by 32767, adding 0.5 and cutting toward zero, which is why the
  // signs are not symmetric: 1.0 gives 32767.5 and so 32767, but -1.0 gives -32766.5 and so
  // -32766. In the same way -1/32767 becomes -0.5, which is cut to 0.
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},
      {-1.0f, -32766},
      {0.5f, 16384},
      {-0.5f, -16383},
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f / 32767, 1},
      {-1.0f / 32767, 0},
      // Beyond full scale the sample saturates instead of wrapping.
      {1.01f, 32767},
      {-1.01f, -32768},
      {-1.0f - 1.0f / 32767, -32767},
      {2.0f, 32767},
      {1.5f, 32767},
      {-1.5f, -32768},
      {1e12f, 32767},
      {-1e12f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackCapture::floatToSample(c.in), c.out) << c.in;
}

TEST(LoopbackConversion, KeepsFourHundredFortyOneOfEveryFourHundredEightyFrames) {
  auto input = rampFrames(0, 480);
  std::vector<int16_t> out(960);
  uint32_t phase = 0;
  uint32_t written =
      LoopbackCapture::convertFloatFrames(input.data(), 480, out.data(), phase, true);
  // 480 * 44100 / 48000 = 441, so a cycle of 480 input frames comes out even.
  ASSERT_EQ(written, 441u);
  EXPECT_EQ(phase, 0u) << "a whole cycle ends where it began";

  // The 12th, 24th, ... 468th frames (indices 11, 23, ... 467) are the ones left out; the 480th
  // is kept.
  std::vector<int> kept;
  for (uint32_t i = 0; i < written; ++i) kept.push_back(out[2 * i]);
  std::vector<int> expected;
  for (int i = 0; i < 480; ++i) {
    // Forty indices satisfy the modulo test; sparing 479 leaves 39 dropped, and 480 - 39 = 441.
    bool dropped = (i + 1) % 12 == 0 && i != 479;
    if (!dropped) expected.push_back(i);
  }
  EXPECT_EQ(kept, expected);
  // The right sample of the last frame written. It goes through floatToSample() because negative
  // codes land one step nearer zero: -479 + 0.5 is cut to -478.
  EXPECT_EQ(out[2 * 440 + 1], LoopbackCapture::floatToSample(-479.0f / 32767.0f));
}

TEST(LoopbackConversion, PassesOfAnySizeGiveTheSameFramesAsOne) {
  // The splits put call borders where a slip would show: 11 then 1 makes a call whose sole frame
  // is dropped, 467 then 1 does the same at the last drop of the cycle, and 960 calls of one frame
  // leave everything to the carried phase.
  const std::vector<std::vector<uint32_t>> splits = {
      {960},
      {480, 480},
      {1, 479, 480},
      {11, 1, 12, 936},
      {467, 1, 1, 11, 480},
      std::vector<uint32_t>(960, 1),
  };
  auto input = rampFrames(0, 960);
  std::vector<int16_t> whole(1920);
  uint32_t phase = 0;
  ASSERT_EQ(LoopbackCapture::convertFloatFrames(input.data(), 960, whole.data(), phase, true),
            882u);

  for (const auto& split : splits) {
    ASSERT_EQ(std::accumulate(split.begin(), split.end(), 0u), 960u);
    std::vector<int16_t> out(1920);
    uint32_t at = 0, written = 0;
    phase = 0;
    for (uint32_t size : split) {
      // Input moves 8 bytes per frame read, output two samples per frame written. The two run at
      // different rates, so a call that writes nothing must leave the output position where it is.
      written += LoopbackCapture::convertFloatFrames(input.data() + 8 * at, size,
                                                     out.data() + 2 * written, phase, true);
      at += size;
    }
    EXPECT_EQ(written, 882u) << split.size() << " passes";
    EXPECT_EQ(out, whole) << split.size() << " passes";
  }
}

TEST(LoopbackConversion, WithoutReductionEveryFrameIsKept) {
  auto input = rampFrames(0, 480);
  std::vector<int16_t> out(960);
  // Starting at 7 rather than 0 makes a reset of the phase visible.
  uint32_t phase = 7;
  EXPECT_EQ(LoopbackCapture::convertFloatFrames(input.data(), 480, out.data(), phase, false), 480u);
  EXPECT_EQ(phase, 7u);
  EXPECT_EQ(out[2 * 479], 479);
}

// The rig is a base class, so the state, audio layer and packetizer that `capture` is given are
// built before it and destroyed after it.
class LoopbackThreadTest : public ::testing::Test, protected test::CaptureRig {
 protected:
  // Capture runs in loopback mode but nobody listens yet; a test that wants audio handed over
  // calls listen().
  void SetUp() override {
    state.useLoopback = 1;
    state.captureRunning = 1;
  }
  // Both flags are needed: a connected client that has not enabled the stream counts as nobody.
  void listen() {
    state.clientConnected = 1;
    state.streamEnabled = 1;
  }

  LoopbackCapture capture{state, audio, packetizer, recorder, dialog};
};

TEST_F(LoopbackThreadTest, IdleWhileCaptureDoesNotRunInLoopbackMode) {
  const struct { uint32_t running, loopback; } cases[] = {{0, 1}, {1, 0}, {0, 0}};
  // Queued once and left through all three cases; a pass that read in the wrong mode would take it
  // away.
  audio.queue(rampFrames(0, 480));
  for (const auto& c : cases) {
    state.captureRunning = c.running;
    state.useLoopback = c.loopback;
    EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kIdle);
  }
  EXPECT_EQ(audio.packets.size(), 1u) << "nothing was read";
}

TEST_F(LoopbackThreadTest, WaitsForTheNextPacketOnlyWhileAClientListens) {
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kIdle);
  listen();
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kAwaitPacket);
  audio.failNextPacketSize = true;  // a failed read counts as an empty one
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kAwaitPacket);
}

// The stream runs only while a client listens or a recording is being written, so that the sink
// can suspend; what it still holds when nobody takes it is read and dropped.
TEST_F(LoopbackThreadTest, TheStreamRunsOnlyWhileSomeoneTakesItsAudio) {
  std::string folder = ::testing::TempDir();
  const struct {
    const char* what;
    uint32_t connected, enabled;
    bool recording;
    bool active;
    LoopbackCapture::Pause emptyPass;
  } cases[] = {
      {"nobody", 0, 0, false, false, LoopbackCapture::Pause::kIdle},
      {"a client that has not asked", 1, 0, false, false, LoopbackCapture::Pause::kIdle},
      {"a listening client", 1, 1, false, true, LoopbackCapture::Pause::kAwaitPacket},
      {"a recording", 0, 0, true, true, LoopbackCapture::Pause::kAwaitPacket},
      {"both", 1, 1, true, true, LoopbackCapture::Pause::kAwaitPacket},
      {"nobody again", 0, 0, false, false, LoopbackCapture::Pause::kIdle},
  };
  std::vector<bool> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state.clientConnected = c.connected;
    state.streamEnabled = c.enabled;
    state.recordToFile = c.recording ? 1 : 0;
    // The file opened in the "a recording" row stays open through "both", so the open is guarded
    // against running twice.
    if (c.recording && !recorder.isOpen()) recorder.open(folder + "/active.wav");
    if (!c.recording) recorder.finish();
    EXPECT_EQ(capture.runPass(), c.emptyPass);
    // The stream starts out inactive, so the first entry is expected only when a row turns it on;
    // after that, only a differing row adds one. The six rows give {true, false}: true at "a
    // listening client", false at "nobody again".
    if (expected.empty() ? c.active : expected.back() != c.active) expected.push_back(c.active);
    EXPECT_EQ(audio.activity, expected) << "the layer hears of each change once";
  }
  // Capture that stops leaves the stream corked.
  state.clientConnected = 1;
  state.streamEnabled = 1;
  // This pass turns the stream on again, so that the stop below has something to switch off.
  capture.runPass();
  state.captureRunning = 0;
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kIdle);
  EXPECT_EQ(audio.activity.back(), false);
}

// The passes run where the layer runs them (its loop thread); a wake from any thread reaches the
// layer, and after the end of the passes nothing reaches it any more.
TEST_F(LoopbackThreadTest, ThePassesRunOnTheLayersLoopAndAWakeReachesThem) {
  audio.queue(rampFrames(0, 480));
  capture.startPasses();
  ASSERT_EQ(audio.pass, &capture);
  // Nobody listens: the pass drains what is pending, then waits for a wake.
  EXPECT_EQ(audio.runPasses(), LoopbackPass::Next::kWait);
  EXPECT_EQ(state.capturedFrames.load(), 441);
  EXPECT_EQ(audio.activityChanges.load(), 0);
  listen();
  std::thread other([&] { wakeCapture(state); });  // as the control server wakes it
  other.join();
  EXPECT_EQ(audio.wakes.load(), 1);
  EXPECT_EQ(audio.runPasses(), LoopbackPass::Next::kWait);
  ASSERT_EQ(audio.activity, std::vector<bool>{true}) << "the wake's pass resumed the stream";
  capture.endPasses();
  EXPECT_EQ(audio.pass, nullptr);
  wakeCapture(state);
  EXPECT_EQ(audio.wakes.load(), 1) << "no wake after the end";
}

// A Stop waits for a pass under way through the layer, which runs the passes under its lock.
TEST_F(LoopbackThreadTest, TheStopsWaitForAPassIsTheLayers) {
  capture.waitForPassEnd();
  EXPECT_EQ(audio.passEndWaits, 1);
}

// A pass that read what a corked stream still held asks for another at once, which finds the
// stream resting.
TEST_F(LoopbackThreadTest, TheRestOfACorkedStreamIsFollowedByAnotherPassAtOnce) {
  audio.queue(rampFrames(0, 480));
  EXPECT_EQ(capture.loopbackPass(), LoopbackPass::Next::kAgain);
  EXPECT_EQ(capture.loopbackPass(), LoopbackPass::Next::kWait);
}

TEST_F(LoopbackThreadTest, DrainsEveryPendingPacketInOnePass) {
  listen();
  audio.queue(rampFrames(0, 300));
  audio.queue(rampFrames(300, 180));
  audio.queue(floatFrames({{0.5f, 0.5f}}), kPacketSilent);  // its data must not be read
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kAwaitPacket);
  EXPECT_TRUE(audio.packets.empty());
  // 481 input frames from phase 0: 441 of the first 480 and the next one.
  EXPECT_EQ(state.capturedFrames.load(), 442);
  EXPECT_EQ(framesHandedOver(), 442);
  // 481 frames are one whole cycle and one more, which leaves the phase at 1.
  EXPECT_EQ(capture.dropPhase(), 1u);
  ASSERT_EQ(sink.records.size(), 1u);
  // The silent packet's frame is the last one handed over: zeros.
  EXPECT_EQ(packetizer.pending(), (442 - 256) * 4);
}

TEST_F(LoopbackThreadTest, APacketThatDoesNotFitIsReleasedUncopied) {
  // Room for eight float frames of 8 bytes.
  uint8_t destination[64] = {};
  audio.queue(rampFrames(0, 4));  // 32 bytes: fits
  audio.queue(rampFrames(4, 5));  // 40 bytes: would overrun 64
  audio.queue(rampFrames(9, 4));  // 32 bytes: fits after the first
  EXPECT_EQ(capture.readPackets(destination, sizeof(destination)), 64u);
  // The packet that was skipped is released too; left at the front of the queue, it would block
  // those behind it.
  EXPECT_EQ(audio.released, 3);
  float second;
  // Byte 32 follows directly on the first packet, so the skipped one leaves no gap: frame 9 comes
  // after frame 3.
  std::memcpy(&second, destination + 32, 4);
  EXPECT_FLOAT_EQ(second * 32767.0f, 9.0f);
}

TEST_F(LoopbackThreadTest, AFailedCallEndsTheReadWithNothing) {
  uint8_t destination[64] = {};
  audio.failNextPacketSize = true;
  audio.queue(rampFrames(0, 4));
  EXPECT_EQ(capture.readPackets(destination, sizeof(destination)), 0u);

  // A failure after one packet was copied still gives nothing.
  audio.failNextPacketSize = false;
  audio.queue(rampFrames(4, 2));
  // The failed size query above ended that read before a getPacket() call, so numbering still
  // starts at 0: call 0 copies and releases the first packet, call 1 fails on the second.
  audio.failGetPacketAt = 1;
  EXPECT_EQ(capture.readPackets(destination, sizeof(destination)), 0u);
  EXPECT_EQ(audio.released, 1);
}

TEST_F(LoopbackThreadTest, NoClientMeansNothingHandedOverButStillCounted) {
  audio.queue(rampFrames(0, 480));
  // A pass that found audio asks for another straight away when nobody takes it, so leftovers are
  // drained before the thread goes idle.
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kMore);
  EXPECT_EQ(framesHandedOver(), 0);
  EXPECT_EQ(state.capturedFrames.load(), 441);
}

TEST_F(LoopbackThreadTest, APassWhoseFramesAreAllDroppedHandsNothingOver) {
  listen();
  audio.queue(rampFrames(0, 11));
  capture.runPass();
  // The phase stands at 11 after the first pass, so this lone frame is the one to drop and the
  // pass converts to zero frames.
  audio.queue(rampFrames(11, 1));  // the 12th frame of the cycle
  capture.runPass();
  EXPECT_EQ(framesHandedOver(), 11);
  EXPECT_EQ(state.capturedFrames.load(), 11);
}

TEST_F(LoopbackThreadTest, SixteenBitAt44100IsHandedOverByteForByte) {
  audio.format = FakeAudioServer::floatFormat(44100, 16);
  listen();
  // Four bytes a frame at 16 bits, so this is 256 frames and fills exactly one record. The byte
  // values wrap from 255 to 0.
  std::vector<uint8_t> bytes(256 * 4);
  std::iota(bytes.begin(), bytes.end(), 0);
  audio.queue(bytes);
  capture.runPass();
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(sink.records[0].begin() + kFrameHeaderSize, sink.records[0].end()),
            bytes);
  EXPECT_EQ(state.capturedFrames.load(), 256);
}

TEST_F(LoopbackThreadTest, UnsupportedFormatsSayWhyAndEndTheThread) {
  const struct {
    AudioFormat format;
    const char* message;
  } cases[] = {
      {FakeAudioServer::floatFormat(48000, 24), "Error: Unsupported bits per sample 24"},
      {FakeAudioServer::floatFormat(22050), "Error: Unsupported sample rate 22050"},
  };
  for (const auto& c : cases) {
    HeadlessDialog box;
    FakeAudioServer server;
    server.format = c.format;
    // Despite its name this object starts no thread; the pass runs right here, with a dialog and
    // server of its own so that messages do not mix between cases.
    LoopbackCapture thread(state, server, packetizer, recorder, box);
    EXPECT_EQ(thread.runPass(), LoopbackCapture::Pause::kEnd);
    ASSERT_EQ(box.messages().size(), 1u);
    EXPECT_EQ(box.messages()[0], c.message);
  }
}

TEST_F(LoopbackThreadTest, ThePassesEndAfterAnUnsupportedFormat) {
  audio.format = FakeAudioServer::floatFormat(96000);
  capture.startPasses();
  EXPECT_EQ(audio.runPasses(), LoopbackPass::Next::kEnd);
  EXPECT_EQ(audio.pass, nullptr) << "no pass runs after it";
  EXPECT_EQ(dialog.messages().size(), 1u);
  capture.endPasses();
}

// Commands 258 and 259 lengthen or shorten the stream by exactly the sample frames asked for,
// one per hand-over; dropping wins when both are asked.
TEST_F(LoopbackThreadTest, StretchAndShrinkChangeTheStreamByExactlyTheFramesAsked) {
  // Ten passes of 480 frames produce 4410, and a pass changes its hand-over by one frame at most.
  // With {2, 3} three passes drop and the next two add, so -1 overall; with {12, 0} ten are added
  // and 2 remain; with {0, 11} ten are dropped and 1 remains.
  const struct {
    uint32_t add, drop;
    int64_t change;
    uint32_t addLeft;
  } cases[] = {
      {0, 0, 0, 0}, {3, 0, +3, 0}, {0, 5, -5, 0}, {2, 3, -1, 0}, {12, 0, +10, 2}, {0, 11, -10, 0},
  };
  for (const auto& c : cases) {
    // Fresh state, packetizer and server for each row, so requests and phase do not leak into the
    // next.
    ServerState s;
    s.useLoopback = 1;
    s.captureRunning = 1;
    s.clientConnected = 1;
    s.streamEnabled = 1;
    s.framesToAdd = c.add;
    s.framesToDrop = c.drop;
    test::RecordingSink out;
    StreamPacketizer p(out);
    p.initialise();
    FakeAudioServer server;
    LoopbackCapture thread(s, server, p, recorder, dialog);
    for (uint32_t pass = 0; pass < 10; ++pass) {
      server.queue(rampFrames(pass * 480, 480));
      thread.runPass();
    }
    int64_t handed = static_cast<int64_t>(out.records.size()) * 256 + p.pending() / 4;
    EXPECT_EQ(handed, 4410 + c.change) << "add " << c.add << " drop " << c.drop;
    EXPECT_EQ(s.framesToAdd.load(), c.addLeft);
    EXPECT_EQ(s.framesToDrop.load(), c.drop > 10 ? c.drop - 10 : 0u);
    EXPECT_EQ(s.capturedFrames.load(), 4410) << "the count is of frames produced";
  }
}

TEST_F(LoopbackThreadTest, WhenBothAreAskedTheHandOverIsShortenedAndOnlyDropIsLowered) {
  listen();
  state.framesToAdd = 1;
  state.framesToDrop = 1;
  audio.queue(rampFrames(0, 480));
  capture.runPass();
  // 441 converted, less the one dropped; the request to add stays for a later pass.
  EXPECT_EQ(framesHandedOver(), 440);
  EXPECT_EQ(state.framesToAdd.load(), 1u);
  EXPECT_EQ(state.framesToDrop.load(), 0u);
}

TEST_F(LoopbackThreadTest, TheRecordingGetsOneWriteOfEveryConvertedFrame) {
  std::string path = ::testing::TempDir() + "loopback_recording.wav";
  // No client listens in this test: the recording alone makes the pass convert and write.
  state.recordToFile = 1;
  recorder.open(path);
  audio.queue(rampFrames(0, 300));
  audio.queue(rampFrames(300, 180));
  capture.runPass();
  recorder.finish();
  EXPECT_EQ(state.wavDataBytes.load(), 441u * 4);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  // A 44-byte header and 441 frames of 4 bytes, 1808 bytes in all.
  EXPECT_EQ(std::ftell(f), 44 + 441 * 4);
  std::fclose(f);
}

TEST_F(LoopbackThreadTest, TheDropPhaseRunsOnAcrossStopAndStart) {
  audio.queue(rampFrames(0, 100));
  capture.runPass();
  state.captureRunning = 0;
  capture.runPass();
  state.captureRunning = 1;
  audio.queue(rampFrames(100, 380));
  capture.runPass();
  EXPECT_EQ(state.capturedFrames.load(), 441);
  // The count above cannot tell a carried phase from a restarted one: 100 frames give 92, and 380
  // give 349 either way. The phase can: carried on it returns to 0, restarted it would stand at
  // 380.
  EXPECT_EQ(capture.dropPhase(), 0u);
}

// The stream's fragments come in any size the server chooses: from one sample frame to many
// link frames, several pending at once or one at a time. The client gets every sample frame, in
// order, in frames numbered one after another.
TEST_F(LoopbackThreadTest, FragmentsSmallAndLargeAreHandedOverWholeAndInOrder) {
  audio.format = FakeAudioServer::floatFormat(44100);  // no reduction: frame i carries i
  listen();
  // The sizes add up to 24672, below the ramp's wrap at 30000, so a frame's number equals its left
  // sample. That makes 96 full records, with 96 frames still pending.
  const std::vector<std::vector<uint32_t>> passes = {
      {1},    {7, 1, 255}, {256},     {4096},        {3, 5000, 2},
      {1023}, {12000},     {1, 1, 1}, {700, 300, 1}, {256, 256, 256, 256}};
  uint32_t total = 0;
  for (const auto& pass : passes) {
    for (uint32_t frames : pass) {
      audio.queue(rampFrames(total, frames));
      total += frames;
    }
    EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kAwaitPacket);
    EXPECT_TRUE(audio.packets.empty()) << "every pending fragment is read in one pass";
  }
  EXPECT_EQ(capture.runPass(), LoopbackCapture::Pause::kAwaitPacket);
  ASSERT_EQ(framesHandedOver(), total);
  ASSERT_EQ(sink.records.size(), total / 256);
  uint32_t frame = 0;
  for (size_t r = 0; r < sink.records.size(); ++r) {
    const auto& record = sink.records[r];
    ASSERT_EQ(record.size(), kFrameSize);
    // The sequence number sits in header bytes 8 to 11, lowest byte first. The top byte is widened
    // to unsigned before its shift, so that it cannot run into an int's sign bit.
    uint32_t sequence =
        record[8] | record[9] << 8 | record[10] << 16 | static_cast<uint32_t>(record[11]) << 24;
    ASSERT_EQ(sequence, r);
    for (size_t i = 0; i < 256; ++i, ++frame) {
      int16_t left, right;
      std::memcpy(&left, record.data() + kFrameHeaderSize + 4 * i, 2);
      std::memcpy(&right, record.data() + kFrameHeaderSize + 4 * i + 2, 2);
      ASSERT_EQ(left, static_cast<int16_t>(frame)) << "record " << r << " frame " << i;
      ASSERT_EQ(right, LoopbackCapture::floatToSample(-static_cast<float>(frame) / 32767.0f));
    }
  }
}

// A listener who stops leaves a part frame in the packetizer, and the stream may still hold some
// of its audio: the next listener's first frame holds none of either.
TEST_F(LoopbackThreadTest, ANewListenersFirstFrameHoldsNothingOfTheLastOnes) {
  audio.format = FakeAudioServer::floatFormat(44100);
  const std::vector<uint8_t> tone =
      floatFrames(std::vector<std::pair<float, float>>(300, {0.5f, -0.5f}));
  const std::vector<uint8_t> quiet =
      floatFrames(std::vector<std::pair<float, float>>(256, {0.0f, 0.0f}));
  listen();
  audio.queue(tone);
  capture.runPass();
  ASSERT_EQ(sink.records.size(), 1u);
  // 300 frames fill one record of 256 and leave 44 behind.
  ASSERT_EQ(packetizer.pending(), 44 * 4);
  state.streamEnabled = 0;  // stream-off
  audio.queue(tone);        // what the stream still held
  // With the stream off this pass reads the tone and drops it; the 44 frames left in the
  // packetizer must not reach the next listener either.
  capture.runPass();
  listen();  // stream-on, in silence
  audio.queue(quiet);
  capture.runPass();
  // 256 quiet frames make exactly one record. Had the 44 old frames stayed, the record would begin
  // with tone and 44 frames would be left pending.
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(sink.records[1].begin() + kFrameHeaderSize, sink.records[1].end()),
            std::vector<uint8_t>(kFramePayloadSize, 0));
  EXPECT_EQ(packetizer.pending(), 0);
}

}  // namespace
}  // namespace tw
