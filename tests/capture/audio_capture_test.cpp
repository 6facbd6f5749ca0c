// An audio server that becomes reachable after start-up, as the capture subsystem meets it.

#include "capture/audio_capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "capture/fake_audio_server.h"
#include "helpers/fakes.h"
#include "platform/headless/headless_dialog.h"

namespace tw {
namespace {

using test::FakeAudioServer;

// Keeps posted tasks until the test runs them, as the user-interface thread would.
class QueueLoop : public UiLoop {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void startTimer(std::chrono::milliseconds, std::function<void()>) override {}
  void quit() override {}
  void runAll() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> tasks;
};

struct Case {
  const char* what;
  bool deviceChosen;    // the user picked the capture-device mode meanwhile
  bool captureRunning;  // a capture-device run is going on
  bool expectLoopback;  // loopback selected and the automatic Start made now
  bool expectRadioOn;   // the loopback radio button enabled now
};

TEST(AudioCaptureTest, AServerThatAppearsAfterStartUpMakesLoopbackAvailable) {
  const Case cases[] = {
      {"start-up fell back for want of a server", false, false, true, true},
      {"the user chose the capture device", true, false, false, true},
      {"a capture-device run is going on", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerState state;
    HeadlessDialog dialog;
    QueueLoop loop;
    test::RecordingSink sink;
    StreamPacketizer packetizer(sink);
    auto owned = std::make_unique<FakeAudioServer>();
    FakeAudioServer& audio = *owned;
    audio.reachable = false;
    std::vector<bool> shown;
    AudioCapture capture(
        state, dialog, loop, packetizer, CaptureOptions{},
        [&](bool running) { shown.push_back(running); }, std::move(owned));
    // Start-up with no audio server, as the main window does it.
    ASSERT_FALSE(capture.loopbackAvailable());
    dialog.setEnabled(kLoopbackRadio, false);
    state.useLoopback = 0;
    if (c.deviceChosen) dialog.setChecked(kDeviceRadio, true);
    state.captureRunning = c.captureRunning ? 1 : 0;

    // The layer reaches a server and says so on its own thread; the news is posted.
    ASSERT_TRUE(audio.connectionHandler);
    audio.reachable = true;
    audio.connectionHandler();
    EXPECT_EQ(state.loopbackAvailable.load(), 0u) << "only the user-interface thread changes it";
    loop.runAll();

    EXPECT_EQ(state.loopbackAvailable.load(), 1u);
    EXPECT_EQ(dialog.isEnabled(kLoopbackRadio), c.expectRadioOn);
    EXPECT_EQ(dialog.isChecked(kLoopbackRadio), c.expectLoopback);
    EXPECT_EQ(state.useLoopback.load(), c.expectLoopback ? 1u : 0u);
    EXPECT_EQ(audio.count("loopbackStart"), c.expectLoopback ? 1 : 0);
    if (c.expectLoopback) {
      EXPECT_EQ(state.captureRunning.load(), 1u);
      EXPECT_EQ(shown, std::vector<bool>{true});
      EXPECT_FALSE(dialog.isEnabled(kDeviceList));
    }

    // A second connection (after a loss) changes nothing more.
    audio.connectionHandler();
    loop.runAll();
    EXPECT_EQ(audio.count("loopbackOpen"), c.expectLoopback ? 1 : 0);
    state.captureRunning = 0;  // no loopback thread runs here; nothing to stop
  }
}

// The automatic Start made on the news fails (a server still setting itself up): it is made again
// at the next news, and no more once the user has pressed Start/Stop.
TEST(AudioCaptureTest, AnAutomaticStartThatFailedIsMadeAgainAtTheNextNews) {
  for (bool userPressed : {false, true}) {
    SCOPED_TRACE(userPressed ? "the user pressed Start/Stop meanwhile" : "nobody chose meanwhile");
    ServerState state;
    HeadlessDialog dialog;
    QueueLoop loop;
    test::RecordingSink sink;
    StreamPacketizer packetizer(sink);
    auto owned = std::make_unique<FakeAudioServer>();
    FakeAudioServer& audio = *owned;
    audio.reachable = false;
    AudioCapture capture(
        state, dialog, loop, packetizer, CaptureOptions{}, [](bool) {}, std::move(owned));
    ASSERT_FALSE(capture.loopbackAvailable());
    dialog.setEnabled(kLoopbackRadio, false);
    state.useLoopback = 0;

    audio.reachable = true;
    audio.openResult = kAudioFailed;
    audio.connectionHandler();
    loop.runAll();
    EXPECT_EQ(state.captureRunning.load(), 0u);
    EXPECT_EQ(dialog.messages().size(), 1u) << "the failure is reported";
    if (userPressed) capture.toggle();  // fails again: the user has seen it
    int opens = audio.count("loopbackOpen");

    audio.openResult = kAudioOk;
    audio.connectionHandler();
    loop.runAll();
    EXPECT_EQ(audio.count("loopbackOpen"), opens + (userPressed ? 0 : 1));
    EXPECT_EQ(state.captureRunning.load(), userPressed ? 0u : 1u);

    audio.connectionHandler();  // once running, news changes nothing
    loop.runAll();
    EXPECT_EQ(audio.count("loopbackOpen"), opens + (userPressed ? 0 : 1));
    state.captureRunning = 0;  // no loopback thread runs here; nothing to stop
  }
}

}  // namespace
}  // namespace tw
