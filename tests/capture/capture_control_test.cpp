/*
 * Drives the Start/Stop toggle against a fake audio server and a headless dialog, in loopback mode
 * (useLoopback 1) and in capture-device mode (0). A test sets the mode, calls toggle() and reads
 * the outcome from the shared ServerState, the dialog's messages, the server's call log and the
 * values passed to the running callback. The fixture builds the device graph beforehand, because a
 * device Start needs one. Tests that loop over cases make a second set of objects on a fresh
 * state, so that no message or open file carries over.
 */
#include "capture/capture_control.h"

#include <gtest/gtest.h>

#include "capture/capture_rig.h"

namespace tw {
namespace {

using test::FakeAudioServer;

class ControlTest : public ::testing::Test, protected test::CaptureRig {
 protected:
  // The device list is filled before the graph is built. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    audio.sources = {AudioSourceInfo{"card", "Card", {{"mic", "Microphone"}}}};
    graph.enumerateDevices();
    ASSERT_TRUE(graph.build());
  }

  LoopbackCapture loopback{state, audio, packetizer, recorder, dialog};
  CaptureDeviceGraph graph{state, dialog, audio, packetizer, recorder};
  std::vector<bool> shown;
  // Declared last because it is given loopback and graph and its callback appends to shown;
  // members are destroyed in reverse, so those three outlive it.
  CaptureControl control{state, dialog,   loopback,
                         graph, recorder, [this](bool running) { shown.push_back(running); }};
};

TEST_F(ControlTest, LoopbackStartReportsTheLinksFormatBeforeCaptureRuns) {
  state.useLoopback = 1;
  audio.format = FakeAudioServer::floatFormat(48000);
  bool orderKept = false;
  // The fields are read inside the server's start call: once toggle() returns, captureRunning is 1
  // and the order can't be seen. The server mixes 48000 Hz float, yet the state must already say
  // 44100 Hz, stereo, 16 bits. If the hook never runs, orderKept stays false and the test fails.
  audio.onLoopbackStart = [&] {
    orderKept = state.streamSampleRate == 44100 && state.streamChannels == 2 &&
                state.streamBitsPerSample == 16 && state.captureRunning == 0;
  };
  control.toggle();
  EXPECT_TRUE(orderKept);
  EXPECT_EQ(state.captureRunning.load(), 1u);
  EXPECT_EQ(shown, std::vector<bool>{true});
  EXPECT_EQ(audio.openedBufferMs, 40u) << "0.04 s of buffer";
  EXPECT_TRUE(dialog.messages().empty());
}

// A failed open comes before the recording file is opened, a failed start after it, so only the
// second case leaves the recorder open. Neither reaches the running callback.
TEST_F(ControlTest, LoopbackFailuresLeaveCaptureStopped) {
  const struct {
    AudioResult open, start;
    const char* message;
    bool fileOpened;
  } cases[] = {
      {kAudioFailed, kAudioOk, "Tidewhisper: Unable to initial the audio capture!", false},
      {kAudioOk, kAudioFailed, "Tidewhisper: Unable to start the audio capture!", true},
  };
  for (const auto& c : cases) {
    ServerState s;
    s.useLoopback = 1;
    s.recordToFile = 1;
    HeadlessDialog box;
    box.setText(kFileNameEdit, ::testing::TempDir() + "control_failure");
    FakeAudioServer server;
    server.openResult = c.open;
    server.startResult = c.start;
    WavRecorder rec(s, box);
    LoopbackCapture lc(s, server, packetizer, rec, box);
    CaptureDeviceGraph g(s, box, server, packetizer, rec);
    std::vector<bool> seen;
    CaptureControl cc(s, box, lc, g, rec, [&](bool r) { seen.push_back(r); });
    cc.toggle();
    EXPECT_EQ(box.messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(s.captureRunning.load(), 0u);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rec.isOpen(), c.fileOpened);
  }
}

TEST_F(ControlTest, StopIsRefusedWhileTheClientListensInEitherMode) {
  for (uint32_t mode : {1u, 0u}) {
    ServerState s;
    s.useLoopback = mode;
    HeadlessDialog box;
    FakeAudioServer server;
    server.sources = audio.sources;
    WavRecorder rec(s, box);
    LoopbackCapture lc(s, server, packetizer, rec, box);
    CaptureDeviceGraph g(s, box, server, packetizer, rec);
    g.enumerateDevices();
    ASSERT_TRUE(g.build());
    std::vector<bool> seen;
    CaptureControl cc(s, box, lc, g, rec, [&](bool r) { seen.push_back(r); });
    cc.toggle();
    ASSERT_EQ(s.captureRunning.load(), 1u);
    // From here a Stop must change nothing: captureRunning stays 1 and the callback isn't called
    // again, so seen still holds the single true.
    s.streamEnabled = 1;
    cc.toggle();
    EXPECT_EQ(box.messages(),
              std::vector<std::string>{
                  "Tidewhisper: Please stop the audio from iPhone/iPod Touch first!"});
    EXPECT_EQ(s.captureRunning.load(), 1u);
    EXPECT_EQ(seen, std::vector<bool>{true});
    s.streamEnabled = 0;
    cc.toggle();
    EXPECT_EQ(s.captureRunning.load(), 0u);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  }
}

TEST_F(ControlTest, LoopbackStopClearsRunningThenStopsAndReleasesThenFinishesTheFile) {
  state.useLoopback = 1;
  state.recordToFile = 1;
  std::string path = ::testing::TempDir() + "control_stop.wav";
  dialog.setText(kFileNameEdit, path);
  control.toggle();
  ASSERT_TRUE(recorder.isOpen());
  // Drops the calls made by Start, so the exact comparison below covers Stop alone.
  audio.calls.clear();
  control.toggle();
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"loopbackStop", "loopbackRelease"}));
  EXPECT_FALSE(recorder.isOpen());
  EXPECT_EQ(shown, (std::vector<bool>{true, false}));
  EXPECT_EQ(state.streamSampleRate.load(), 44100u) << "the format stays after Stop";
}

TEST_F(ControlTest, DeviceStartAndStop) {
  state.useLoopback = 0;
  // Device mode reports the device's own rate, 48000, where loopback reports 44100 whatever the
  // server mixes.
  audio.deviceFormatValue = FakeAudioServer::pcmFormat(48000, 2);
  control.toggle();
  EXPECT_EQ(state.captureRunning.load(), 1u);
  EXPECT_EQ(state.streamSampleRate.load(), 48000u);
  control.toggle();
  EXPECT_EQ(state.captureRunning.load(), 0u);
  EXPECT_EQ(audio.count("deviceStop"), 1);
  EXPECT_EQ(shown, (std::vector<bool>{true, false}));
}

TEST_F(ControlTest, AFailedDeviceStartShowsNothingRunning) {
  state.useLoopback = 0;
  audio.connectResult = kAudioFailed;
  control.toggle();
  EXPECT_EQ(state.captureRunning.load(), 0u);
  EXPECT_TRUE(shown.empty());
}

TEST_F(ControlTest, TheRecordingIsFinishedOnlyIfTheOptionIsOnAtStop) {
  state.useLoopback = 1;
  state.recordToFile = 1;
  dialog.setText(kFileNameEdit, ::testing::TempDir() + "control_unticked.wav");
  control.toggle();
  // Stop looks at the option as it is now, not as it was at Start, so the file opened by the first
  // toggle stays open.
  state.recordToFile = 0;
  control.toggle();
  EXPECT_TRUE(recorder.isOpen()) << "left unfinished";
}

}  // namespace
}  // namespace tw
