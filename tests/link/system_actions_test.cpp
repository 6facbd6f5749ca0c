// The system codes through the real dispatch, against fakes of the power and launcher services.

#include "link/system_actions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "helpers/dispatch_rig.h"
#include "helpers/fakes.h"
#include "link/command_dispatch.h"

namespace tw {
namespace {

// The rig base supplies the state, the sink, the input, the power and launcher fakes and the
// dispatch. GoogleTest builds a new fixture for each test, so calls recorded by one test are not
// seen by the next.
class SystemCodesTest : public ::testing::Test, protected test::DispatchRig<> {
 protected:
  void SetUp() override {
    // The rig is already built when SetUp runs. The second test launches through the rig's own
    // dispatch and still expects "center.desktop", so the paths have to be read from the state at
    // launch time.
    std::strcpy(state.mediaPlayerPath.data(), "player.desktop");
    std::strcpy(state.mediaCenterPath.data(), "center.desktop");
  }

  // Sends one system record with an empty reader, since these codes have no body to read. It
  // expects kOk for whatever code it is given: an unknown code or a refused action must not count
  // as a read error.
  void send(uint16_t code) {
    ControlCommand command;
    command.type = kSystem;
    command.args = {code, 0xFFFF, 0x1234, 0x8000};  // the other arguments are never looked at
    test::MemoryReader reader({});
    EXPECT_EQ(dispatch.dispatch(command, reader), ReadStatus::kOk);
  }
};

// The whole call lists are compared, so a second call, or a call to the other service, fails the
// row as surely as a missing one.
TEST_F(SystemCodesTest, EachCodeMakesExactlyItsOneCall) {
  struct Case {
    uint16_t code;
    std::vector<std::string> power;
    std::vector<std::string> launches;
  } cases[] = {
      {kLaunchMediaPlayer, {}, {"player.desktop"}},
      {kLaunchMediaCenter, {}, {"center.desktop"}},
      {kShutDown, {"powerOffAfter 10"}, {}},
      {kSuspend, {"suspend"}, {}},
      {kHibernate, {"hibernate"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The fakes keep adding to their lists, so each row needs its own; with shared ones the
    // suspend row would also find "powerOffAfter 10". The state, sink and input are still the
    // fixture's.
    test::FakePower freshPower;
    test::FakeLauncher freshLauncher;
    SystemActions freshActions{state, freshPower, freshLauncher};
    CommandDispatch freshDispatch{state, sink, input, freshActions};
    ControlCommand command;
    command.type = kSystem;
    command.args = {c.code, 7, 7, 7};
    test::MemoryReader reader({});
    EXPECT_EQ(freshDispatch.dispatch(command, reader), ReadStatus::kOk);
    EXPECT_EQ(freshPower.calls(), c.power);
    EXPECT_EQ(freshLauncher.launches(), c.launches);
  }
  // Every row's dispatch writes to this one sink, so a single check after the loop covers all five
  // codes.
  EXPECT_TRUE(sink.records.empty()) << "no system action answers the client";
}

TEST_F(SystemCodesTest, RefusalsAndMissingProgramsLeaveEverythingElseAsItWas) {
  // A refusing fake still records what it was asked, which is why all three power calls are
  // expected below.
  power.accept = false;
  // A terminator in the first byte makes the path an empty string. The launcher is still called
  // with it, hence the "" among the expected launches.
  state.mediaPlayerPath[0] = '\0';  // the desktop had no player at start-up
  // Values other than zero, so that an action that wrongly reset the stream's state would show.
  state.streamEnabled = 1;
  state.framesToAdd = 8;
  // The order matters: both lists below are compared in the order of the calls.
  for (uint16_t code : {kShutDown, kSuspend, kHibernate, kLaunchMediaPlayer, kLaunchMediaCenter})
    send(code);
  EXPECT_EQ(power.calls(), (std::vector<std::string>{"powerOffAfter 10", "suspend", "hibernate"}));
  EXPECT_EQ(launcher.launches(), (std::vector<std::string>{"", "center.desktop"}));
  EXPECT_TRUE(sink.records.empty());
  EXPECT_EQ(state.streamEnabled, 1u);
  EXPECT_EQ(state.framesToAdd, 8u);

  // The next record is still carried out.
  send(kStreamOff);
  // The sink was empty just before, so this one record is the reply to kStreamOff. It shows that
  // earlier refusals do not stop the dispatch.
  EXPECT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(state.streamEnabled, 0u);
}

// 0x181 is 256 + 129 and 0x190 is 256 + 144. A dispatch that looked only at the low byte would
// take them for 129 and 144, so the full 16 bits have to be compared.
TEST_F(SystemCodesTest, OtherCodesNeverReachThePlatform) {
  // The neighbours of the five, the stream codes, and the same low byte in a higher code.
  const uint16_t codes[] = {0, 128, 131, 143, 147, 256, 257, 258, 259, 0x181, 0x190, 0xFFFF};
  for (uint16_t code : codes) send(code);
  // A system code under another record type must do nothing: the type is decided before the first
  // argument is read as a code.
  ControlCommand notSystem;
  notSystem.type = 5;
  notSystem.args = {kShutDown, 0, 0, 0};
  test::MemoryReader reader({});
  dispatch.dispatch(notSystem, reader);
  EXPECT_TRUE(power.calls().empty());
  EXPECT_TRUE(launcher.launches().empty());
}

// Each launch code starts its program at most once per two seconds, and not at all while the
// program it started last is still running; the two codes are limited apart.
TEST(LaunchLimitTest, ALoopOfLaunchRecordsStartsOneProgram) {
  struct Step {
    // Milliseconds from the start of the case. The limit ends exactly at two seconds: after a
    // start at 0, a launch at 1999 is refused and one at 2000 goes through. It then counts from
    // that newer start, so 2500 is refused although it is 2500 ms after the first.
    int ms;
    uint16_t code;  // 0: the programs started so far end
    // Whether this step adds a launch; the test sums these into the number expected so far.
    bool starts;
  };
  const struct {
    const char* what;
    bool programsKeepRunning;
    std::vector<Step> steps;
  } cases[] = {
      {"a hundred records in a second start one program", true,
       [] {
         std::vector<Step> steps;
         // The steps run from 0 to 990 ms, and only the first is expected to start a program.
         for (int i = 0; i < 100; ++i) steps.push_back({i * 10, kLaunchMediaPlayer, i == 0});
         return steps;
       }()},
      {"while the program runs, even after two seconds, nothing more starts",
       true,
       {{0, kLaunchMediaPlayer, true},
        {2000, kLaunchMediaPlayer, false},
        {60000, kLaunchMediaPlayer, false},
        {60001, 0, false},
        {60002, kLaunchMediaPlayer, true}}},
      {"a program that has ended: the next starts two seconds after the last",
       false,
       {{0, kLaunchMediaPlayer, true},
        {1999, kLaunchMediaPlayer, false},
        {2000, kLaunchMediaPlayer, true},
        {2500, kLaunchMediaPlayer, false},
        {4000, kLaunchMediaPlayer, true}}},
      {"the two codes are limited apart",
       true,
       {{0, kLaunchMediaPlayer, true},
        {1, kLaunchMediaCenter, true},
        {2, kLaunchMediaCenter, false},
        {3, kLaunchMediaPlayer, false}}},
  };
  // Gathered over all cases, because no single case brings out all three refusal messages checked
  // at the end.
  std::string debug;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ServerState state;
    std::strcpy(state.mediaPlayerPath.data(), "player.desktop");
    std::strcpy(state.mediaCenterPath.data(), "center.desktop");
    test::FakePower power;
    test::FakeLauncher launcher;
    launcher.startRunning = k.programsKeepRunning;
    // The clock lambda holds this variable by reference, so assigning to it moves the time the
    // actions see, without sleeping. It is declared before the actions and so outlives them.
    SystemActions::Clock::time_point now{};
    SystemActions actions(state, power, launcher, [&now] { return now; });
    size_t expected = 0;
    // GoogleTest allows one stderr capture at a time, so each case must fetch its own before the
    // next begins.
    testing::internal::CaptureStderr();
    for (const Step& step : k.steps) {
      SCOPED_TRACE(step.ms);
      now = SystemActions::Clock::time_point{} + std::chrono::milliseconds(step.ms);
      if (step.code == kLaunchMediaPlayer) actions.launchMediaPlayer();
      if (step.code == kLaunchMediaCenter) actions.launchMediaCenter();
      if (step.code == 0) launcher.endAll();
      expected += step.starts ? 1 : 0;
      // Checked after every step rather than once at the end, so that a start too many cannot make
      // up for one missing, and the trace names the step.
      EXPECT_EQ(launcher.launches().size(), expected);
    }
    debug += testing::internal::GetCapturedStderr();
  }
  // Each refusal says why (a repeat within a second is folded into a count, so each once here).
  for (const char* line : {"Media player not started: the one started last is still running\n",
                           "Media player not started: one was started less than 2 s ago\n",
                           "Media center not started: the one started last is still running\n"})
    EXPECT_NE(debug.find(line), std::string::npos) << line << debug;
}

// What came of each code, as a web page is told it; the handheld's records get no reply. After
// the launch limit's test: the same debug lines a moment before would be folded there.
TEST(SystemOutcomeTest, EachCodeReportsWhatCameOfIt) {
  struct Step {
    int ms;
    uint16_t code;
    ActionOutcome outcome;
  };
  // With no player, the attempt at 1 ms still reports kNotOffered and not kTooSoon: an attempt
  // that started nothing must not set off the two-second limit.
  const struct {
    const char* what;
    bool powerAccepts;
    const char* player;       // the desktop's media player at start-up ("": none)
    // Where this differs from the player's path, the launch is tried and fails, which reports
    // kFailed and not kNotOffered.
    const char* knownPlayer;  // what the launcher can start
    // The repeat in the last case comes at 3000 ms, past the two-second limit, so only the running
    // program can explain its refusal.
    bool programsKeepRunning;
    std::vector<Step> steps;
  } cases[] = {
      {"everything taken",
       true,
       "player.desktop",
       "player.desktop",
       false,
       {{0, kLaunchMediaPlayer, ActionOutcome::kDone},
        {0, kShutDown, ActionOutcome::kDone},
        {0, kSuspend, ActionOutcome::kDone},
        {0, kHibernate, ActionOutcome::kDone}}},
      {"the system refuses power",
       false,
       "player.desktop",
       "player.desktop",
       false,
       {{0, kShutDown, ActionOutcome::kRefused},
        {0, kSuspend, ActionOutcome::kRefused},
        {0, kHibernate, ActionOutcome::kRefused}}},
      {"no media player on this PC, even when asked again and again",
       true,
       "",
       "player.desktop",
       false,
       {{0, kLaunchMediaPlayer, ActionOutcome::kNotOffered},
        {1, kLaunchMediaPlayer, ActionOutcome::kNotOffered},
        {5000, kLaunchMediaPlayer, ActionOutcome::kNotOffered}}},
      {"a program that cannot be started",
       true,
       "player.desktop",
       "other.desktop",
       false,
       {{0, kLaunchMediaPlayer, ActionOutcome::kFailed}}},
      {"too soon",
       true,
       "player.desktop",
       "player.desktop",
       false,
       {{0, kLaunchMediaPlayer, ActionOutcome::kDone},
        {1000, kLaunchMediaPlayer, ActionOutcome::kTooSoon},
        {2000, kLaunchMediaPlayer, ActionOutcome::kDone}}},
      {"still running",
       true,
       "player.desktop",
       "player.desktop",
       true,
       {{0, kLaunchMediaPlayer, ActionOutcome::kDone},
        {3000, kLaunchMediaPlayer, ActionOutcome::kAlreadyRunning}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    test::DispatchRig<> rig;
    std::strcpy(rig.state.mediaPlayerPath.data(), k.player);
    rig.power.accept = k.powerAccepts;
    rig.launcher.mediaPlayer = k.knownPlayer;
    rig.launcher.startRunning = k.programsKeepRunning;
    SystemActions::Clock::time_point now{};
    // The rig's own actions are passed over for ones with the test's clock. The dispatch below
    // joins them to the rig's state, sink and input.
    SystemActions actions(rig.state, rig.power, rig.launcher, [&now] { return now; });
    CommandDispatch dispatch(rig.state, rig.sink, rig.input, actions);
    std::vector<std::pair<uint16_t, ActionOutcome>> told;
    // The listener only appends, so comparing the lists at the end checks the codes, the outcomes,
    // their order and that each step was told once.
    dispatch.onSystemOutcome(
        [&told](uint16_t code, ActionOutcome outcome) { told.emplace_back(code, outcome); });
    std::vector<std::pair<uint16_t, ActionOutcome>> expected;
    testing::internal::CaptureStderr();
    for (const Step& step : k.steps) {
      now = SystemActions::Clock::time_point{} + std::chrono::milliseconds(step.ms);
      ControlCommand command;
      command.type = kSystem;
      command.args = {step.code, 0, 0, 0};
      test::MemoryReader reader({});
      dispatch.dispatch(command, reader);
      expected.emplace_back(step.code, step.outcome);
    }
    // The stream codes are no action of this kind: nothing is told of them.
    ControlCommand stream;
    // Sent last and left out of the expected list: were it told to the listener, the lists would
    // differ in length.
    stream.type = kSystem;
    stream.args = {kStreamOff, 0, 0, 0};
    test::MemoryReader reader({});
    dispatch.dispatch(stream, reader);
    // The text is dropped; this ends the capture, so the next case can begin its own.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, expected);
    EXPECT_EQ(rig.sink.records.size(), 1u) << "only the stream's own reply";
  }
}

}  // namespace
}  // namespace tw
