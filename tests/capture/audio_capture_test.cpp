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

// The automatic Start of start-up, from step 6 (does an audio server answer?) through step 21
// (does it have a default sink to record yet?) to the server's later news, as the main window
// runs those steps. A loopback Start that failed for want of a sink is made again at the next
// news, whether it was the Start of step 21 or one made on earlier news; never once the user has
// pressed Start/Stop.
TEST(AudioCaptureTest, AutomaticStartFromStartUpToTheServersLaterNews) {
  enum class User { kNothing, kStartFails, kStartThenStop };
  struct Row {
    const char* what;
    bool serverAtStep6;
    bool sinkAtStep21;
    User meanwhile;                  // what the user does after start-up, before any news
    std::vector<bool> newsWithSink;  // each later news: is the default sink there by then?
    bool runningAfterStartUp;
    bool runningAtTheEnd;
    int opens;  // loopback opens in all
  };
  const Row rows[] = {
      {"server and sink at start-up", true, true, User::kNothing, {true}, true, true, 1},
      {"sink appears after step 21", true, false, User::kNothing, {true}, false, true, 2},
      {"sink appears at the second news",
       true,
       false,
       User::kNothing,
       {false, true},
       false,
       true,
       3},
      {"no news after step 21", true, false, User::kNothing, {}, false, false, 1},
      {"user pressed Start meanwhile (failed)",
       true,
       false,
       User::kStartFails,
       {true},
       false,
       false,
       2},
      {"user pressed Start and Stop meanwhile",
       true,
       false,
       User::kStartThenStop,
       {true},
       false,
       false,
       2},
      {"no server at step 6, then one with a sink",
       false,
       false,
       User::kNothing,
       {true},
       false,
       true,
       1},
      {"no server at step 6, sink at the second news",
       false,
       false,
       User::kNothing,
       {false, true},
       false,
       true,
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServerState state;
    HeadlessDialog dialog;
    QueueLoop loop;
    test::RecordingSink sink;
    StreamPacketizer packetizer(sink);
    auto owned = std::make_unique<FakeAudioServer>();
    FakeAudioServer& audio = *owned;
    audio.reachable = row.serverAtStep6;
    audio.openResult = row.sinkAtStep21 ? kAudioOk : kAudioFailed;
    AudioCapture capture(
        state, dialog, loop, packetizer, CaptureOptions{}, [](bool) {}, std::move(owned));

    // Steps 6, 13 and 21 as the main window makes them (no capture device on this host).
    capture.chooseDefaultMode();
    capture.enumerateDevices();
    capture.autoStart();
    loop.runAll();
    EXPECT_EQ(state.captureRunning.load(), row.runningAfterStartUp ? 1u : 0u);

    switch (row.meanwhile) {
      case User::kNothing:
        break;
      case User::kStartFails:
        capture.toggle();
        break;
      case User::kStartThenStop:
        audio.openResult = kAudioOk;
        capture.toggle();
        ASSERT_EQ(state.captureRunning.load(), 1u);
        capture.toggle();
        ASSERT_EQ(state.captureRunning.load(), 0u);
        break;
    }

    audio.reachable = true;
    for (bool sinkThere : row.newsWithSink) {
      audio.openResult = sinkThere ? kAudioOk : kAudioFailed;
      ASSERT_TRUE(audio.connectionHandler);
      audio.connectionHandler();
      loop.runAll();
    }
    EXPECT_EQ(state.captureRunning.load(), row.runningAtTheEnd ? 1u : 0u);
    EXPECT_EQ(audio.count("loopbackOpen"), row.opens);
    if (row.runningAtTheEnd) {
      EXPECT_EQ(state.useLoopback.load(), 1u);
    }
    state.captureRunning = 0;  // no loopback thread runs here; nothing to stop
  }
}

}  // namespace
}  // namespace tw
