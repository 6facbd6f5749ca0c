#include "web/web_input_lane.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/fakes.h"
#include "helpers/input_fakes.h"
#include "helpers/system_fakes.h"
#include "link/key_translation.h"
#include "link/shared_input_device.h"

namespace tw {
namespace {

using Kind = InputEvent::Kind;

// The web devices that give input here, as their door numbers them.
constexpr WebInputLane::Device kPage = 1;
// A second number, because the lane keeps track of which device holds which button.
constexpr WebInputLane::Device kOtherPage = 2;

// Can hold the lane's thread inside an event, so that what is given meanwhile waits in its queue.
class HoldingInputDevice : public test::RecordingInputDevice {
 public:
  // Runs on the lane's thread. The wait gives up lock_ while it sleeps, so the test's thread can
  // still get into letGo(). An event is recorded only after the hold ends, so the held one comes
  // first in the list.
  int inject(const InputEvent& event) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (holding_) {
      inside_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return !holding_; });
      inside_ = false;
    }
    return RecordingInputDevice::inject(event);
  }
  void hold() {
    std::lock_guard<std::mutex> hold(lock_);
    holding_ = true;
  }
  // Returns once the lane's thread is stopped in inject(). It needs hold() and then an event given
  // to the lane beforehand, or it waits forever.
  void waitUntilInside() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return inside_; });
  }
  void letGo() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      holding_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool inside_ = false;
};

class LaneTest : public ::testing::Test {
 protected:
  // The launch test expects this player path back from the launcher. With `characters` set, text
  // reaches the device as character events, which the text tests count.
  LaneTest() : actions_(state_, power_, launcher_) {
    std::strcpy(state_.mediaPlayerPath.data(), "player.desktop");
    device_.characters = true;
  }

  // Keys as "+29" (pressed) and "-29" (released), characters as "+'h'".
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const InputEvent& e : device_.events) {
      if (e.kind == Kind::kKey) out.push_back((e.release ? "-" : "+") + std::to_string(e.keyCode));
      // The cast to char keeps one byte, so this form suits ASCII only; the emoji test reads the
      // events themselves instead.
      if (e.kind == Kind::kCharacter)
        out.push_back(std::string(e.release ? "-'" : "+'") + static_cast<char>(e.character) + "'");
    }
    return out;
  }

  // Pointer events as "dx,dy" for motion, "+L" / "-R" for buttons, "w<n>" for the wheel.
  std::vector<std::string> pointer() {
    std::vector<std::string> out;
    // The order of this table fixes the order of the letters when one event carries several
    // buttons.
    const std::pair<uint8_t, char> names[] = {
        {kLeftButton, 'L'}, {kMiddleButton, 'M'}, {kRightButton, 'R'}};
    for (const InputEvent& e : device_.events) {
      if (e.kind != Kind::kPointer) continue;
      std::string text;
      if (e.dx != 0 || e.dy != 0) text = std::to_string(e.dx) + "," + std::to_string(e.dy);
      for (const auto& [bit, name] : names) {
        if (e.buttonsDown & bit) text += std::string("+") + name;
        if (e.buttonsUp & bit) text += std::string("-") + name;
      }
      // Shown in whole notches: an event of 2 * kWheelDelta reads "w2".
      if (e.wheel != 0) text += "w" + std::to_string(e.wheel / kWheelDelta);
      out.push_back(text);
    }
    return out;
  }

  // The lane's thread is held inside a wheel event: from here on everything given waits in the
  // queue, which has all its room, until letGo().
  void holdTheLane() {
    device_.hold();
    lane_.wheel(kPage, 1);
    device_.waitUntilInside();
  }
  void letGo() {
    device_.letGo();
    lane_.drain();
    ASSERT_FALSE(device_.events.empty());
    device_.events.erase(device_.events.begin());  // the wheel that held it
  }

  ServerState state_;
  HoldingInputDevice device_;
  test::RecordingClipboard clipboard_;
  test::FakePower power_;
  test::FakeLauncher launcher_;
  SystemActions actions_;
  // Declared last so that it is destroyed first: a lane that ends still sends releases to the
  // device, which must exist then.
  WebInputLane lane_{state_, device_, clipboard_, actions_, std::chrono::milliseconds(0)};
};

TEST_F(LaneTest, AKeyWithStickyModifiersIsOneChord) {
  const std::string_view mods[] = {"Control", "Shift", "Control"};
  ASSERT_TRUE(lane_.key(kPage, "Tab", mods));
  lane_.drain();
  EXPECT_EQ(keys(), (std::vector<std::string>{"+29", "+42", "+15", "-15", "-42", "-29"}));
  device_.events.clear();
  const std::string_view control[] = {"Control"};
  ASSERT_TRUE(lane_.key(kPage, "c", control));
  lane_.drain();
  EXPECT_EQ(keys(), (std::vector<std::string>{"+29", "+46", "-46", "-29"})) << "Ctrl+C";
}

TEST_F(LaneTest, ThePagesKeysReachTheirLinuxKeys) {
  const struct {
    const char* name;
    int code;
  } cases[] = {
      {"Escape", KEY_ESC},
      {"ArrowLeft", KEY_LEFT},
      {"ArrowDown", KEY_DOWN},
      {"PageUp", KEY_PAGEUP},
      {"End", KEY_END},
      {"F5", KEY_F5},
      {"F11", KEY_F11},
      {"Backspace", KEY_BACKSPACE},
      {"Enter", KEY_ENTER},
      {"MediaPlayPause", KEY_PLAYPAUSE},
      {"MediaTrackNext", KEY_NEXTSONG},
      {"MediaTrackPrevious", KEY_PREVIOUSSONG},
      {"AudioVolumeUp", KEY_VOLUMEUP},
      {"AudioVolumeDown", KEY_VOLUMEDOWN},
      {"AudioVolumeMute", KEY_MUTE},
      {"Meta", KEY_LEFTMETA},
      {"a", KEY_A},
      {"c", KEY_C},
      {"z", KEY_Z},
      {"0", KEY_0},
      {"9", KEY_9},
  };
  for (const auto& c : cases) {
    device_.events.clear();
    ASSERT_TRUE(lane_.key(kPage, c.name, {})) << c.name;
    lane_.drain();
    EXPECT_EQ(keys(), (std::vector<std::string>{"+" + std::to_string(c.code),
                                                "-" + std::to_string(c.code)}))
        << c.name;
  }
}

TEST_F(LaneTest, KeysAndModifiersThePageDoesNotOfferAreRefused) {
  const std::string_view good[] = {"Control"};
  const std::string_view bad[] = {"Escape"};
  EXPECT_FALSE(lane_.key(kPage, "PrintScreen", good));
  EXPECT_FALSE(lane_.key(kPage, "Delete ", {}));
  EXPECT_FALSE(lane_.key(kPage, "", {}));
  EXPECT_FALSE(lane_.key(kPage, "A", good)) << "letters by their lower-case names only";
  EXPECT_FALSE(lane_.key(kPage, "ab", good));
  EXPECT_FALSE(lane_.key(kPage, "-", good));
  EXPECT_FALSE(lane_.key(kPage, "Tab", bad));
  const std::string_view nameless[] = {""};
  EXPECT_FALSE(lane_.key(kPage, "Tab", nameless));
  lane_.drain();
  EXPECT_TRUE(device_.events.empty());
}

TEST_F(LaneTest, TextIsTypedAsCharactersAndLineBreaksAsEnter) {
  lane_.text(kPage, u"hi\n");
  lane_.drain();
  EXPECT_EQ(keys(), (std::vector<std::string>{"+'h'", "-'h'", "+'i'", "-'i'", "+28", "-28"}));
  device_.events.clear();
  lane_.text(kPage, u"\U0001F600");
  lane_.drain();
  ASSERT_EQ(device_.events.size(), 2u);
  EXPECT_EQ(device_.events[0].character, U'\U0001F600');
  EXPECT_FALSE(device_.events[0].release);
  EXPECT_TRUE(device_.events[1].release);
}

TEST_F(LaneTest, PointerMotionButtonsAndWheel) {
  lane_.move(kPage, 5, -3);
  lane_.button(kPage, kLeftButton, true);
  lane_.move(kPage, 7, 2);
  lane_.button(kPage, kLeftButton, false);
  lane_.wheel(kPage, -2);
  lane_.drain();
  int dx = 0;
  int dy = 0;
  int down = 0;
  int up = 0;
  int wheel = 0;
  for (const InputEvent& e : device_.events) {
    dx += e.dx;
    dy += e.dy;
    if (e.buttonsDown & kLeftButton) ++down;
    if (e.buttonsUp & kLeftButton) ++up;
    wheel += e.wheel;
  }
  EXPECT_EQ(dx, 12);
  EXPECT_EQ(dy, -1);
  EXPECT_EQ(down, 1);
  EXPECT_EQ(up, 1);
  EXPECT_EQ(wheel, -2 * kWheelDelta);
}

TEST_F(LaneTest, ADeviceThatLeavesLetsGoOfItsButton) {
  lane_.button(kPage, kLeftButton, true);
  lane_.drain();
  lane_.deviceLeft(kPage);
  lane_.drain();
  ASSERT_FALSE(device_.events.empty());
  EXPECT_EQ(device_.events.back().buttonsUp & kLeftButton, kLeftButton);
}

TEST_F(LaneTest, ADeviceThatLeavesLetsGoOfOnlyWhatItAloneHeld) {
  lane_.button(kPage, kLeftButton, true);
  lane_.button(kOtherPage, kLeftButton, true);
  lane_.button(kOtherPage, kRightButton, true);
  lane_.drain();
  lane_.deviceLeft(kOtherPage);
  lane_.move(kPage, 1, 0);
  lane_.button(kPage, kLeftButton, false);
  lane_.drain();
  lane_.deviceLeft(kPage);
  lane_.drain();
  // The leaving device's right button goes up; the left one, which the other device holds too,
  // stays down until that device lets go of it.
  EXPECT_EQ(pointer(), (std::vector<std::string>{"+L", "+R", "-R", "1,0", "-L"}));
}

TEST_F(LaneTest, ALaneThatEndsLetsGoOfWhatIsHeld) {
  {
    // A lane of its own, so that its end falls inside the test. The drain() makes sure the press
    // was carried out, which leaves the destructor as the source of "-R".
    WebInputLane lane(state_, device_, clipboard_, actions_, std::chrono::milliseconds(0));
    lane.button(kPage, kRightButton, true);
    lane.drain();
  }
  EXPECT_EQ(pointer(), (std::vector<std::string>{"+R", "-R"}));
}

// A device that leaves (gone, forgotten, or its door closed) takes what it has waiting with it: a
// long text stops typing and a shutdown queued behind it is not carried out. Its releases still
// go out, and another device's input is carried out as it was given.
TEST_F(LaneTest, ADeviceThatLeavesTakesWhatItHasWaitingWithIt) {
  const std::string_view control[] = {"Control"};
  holdTheLane();
  ASSERT_TRUE(lane_.button(kPage, kLeftButton, true));
  ASSERT_TRUE(lane_.text(kPage, std::u16string(1024, u'x')));
  ASSERT_TRUE(lane_.system(kPage, kShutDown));
  ASSERT_TRUE(lane_.key(kPage, "a", control));
  ASSERT_TRUE(lane_.text(kOtherPage, u"ok"));
  ASSERT_TRUE(lane_.button(kPage, kLeftButton, false));
  ASSERT_TRUE(lane_.move(kOtherPage, 3, 0));
  testing::internal::CaptureStderr();
  lane_.deviceLeft(kPage);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("Web input: 2052 records of a device that left dropped"), std::string::npos)
      << lines;
  ASSERT_NO_FATAL_FAILURE(letGo());
  EXPECT_TRUE(power_.calls().empty()) << "no shutdown";
  // Ctrl+A's two releases, and the other device's text.
  EXPECT_EQ(keys(), (std::vector<std::string>{"-30", "-29", "+'o'", "-'o'", "+'k'", "-'k'"}));
  for (const std::string& event : pointer()) EXPECT_EQ(event.find("+L"), std::string::npos);
  EXPECT_EQ(pointer().back(), "3,0");
}

TEST_F(LaneTest, TheLongestTextArrivesWhole) {
  holdTheLane();
  lane_.text(kPage, std::u16string(1024, u'x'));
  ASSERT_NO_FATAL_FAILURE(letGo());
  EXPECT_EQ(device_.events.size(), 2048u);
}

TEST_F(LaneTest, AFullQueueRefusesAWholeMessageButNeverARelease) {
  holdTheLane();
  lane_.button(kPage, kLeftButton, true);
  lane_.button(kPage, kRightButton, true);
  lane_.wheel(kPage, -1);
  // One record's room left: a chord of four is refused whole, never its Ctrl alone.
  const size_t typed = (WebInputLane::kQueueRecords - 4) / 2;
  lane_.text(kPage, std::u16string(typed, u'x'));
  const std::string_view control[] = {"Control"};
  lane_.key(kPage, "Tab", control);
  lane_.text(kPage, u"y");
  // Releases are taken all the same: the buttons', and another device's leaving (which would
  // let go of what that one holds).
  lane_.button(kPage, kLeftButton, false);
  lane_.button(kPage, kRightButton, false);
  lane_.deviceLeft(kOtherPage);
  ASSERT_NO_FATAL_FAILURE(letGo());
  size_t characters = 0;
  for (const InputEvent& e : device_.events) {
    EXPECT_NE(e.kind, Kind::kKey) << e.keyCode;
    if (e.kind == Kind::kCharacter) {
      EXPECT_EQ(e.character, U'x');
      ++characters;
    }
  }
  EXPECT_EQ(characters, 2 * typed);
  EXPECT_EQ(pointer(), (std::vector<std::string>{"+L", "+R", "w-1", "-L", "-R"}));
}

TEST_F(LaneTest, MotionMergesOnlyWithMotion) {
  holdTheLane();
  lane_.move(kPage, 2, 1);
  lane_.move(kPage, 3, 1);
  // A press is carried out where the pointer is at that moment, not after later motion.
  lane_.button(kPage, kLeftButton, true);
  lane_.move(kPage, 7, 0);
  lane_.button(kPage, kLeftButton, false);
  lane_.move(kPage, 1, 1);
  lane_.wheel(kPage, 2);
  lane_.move(kPage, 1, 1);
  ASSERT_NO_FATAL_FAILURE(letGo());
  EXPECT_EQ(pointer(), (std::vector<std::string>{"5,2", "+L", "7,0", "-L", "1,1", "w2", "1,1"}));
}

TEST_F(LaneTest, MotionAndWheelAsLargeAsTheirNumbersGoStopAtTheirLimits) {
  holdTheLane();
  lane_.move(kPage, INT_MAX, INT_MIN);
  lane_.move(kPage, INT_MAX, INT_MIN);
  lane_.button(kPage, kLeftButton, true);
  lane_.move(kPage, INT_MIN, INT_MAX);
  lane_.wheel(kPage, INT_MIN);
  ASSERT_NO_FATAL_FAILURE(letGo());
  EXPECT_EQ(pointer(), (std::vector<std::string>{"32767,-32768", "+L", "-32767,32767", "w-100"}));
}

TEST_F(LaneTest, OnlyProgramsAndPowerAmongTheSystemCodes) {
  EXPECT_TRUE(lane_.system(kPage, kLaunchMediaPlayer));
  EXPECT_TRUE(lane_.system(kPage, kSuspend));
  EXPECT_FALSE(lane_.system(kPage, kStreamOn));
  EXPECT_FALSE(lane_.system(kPage, kStreamDropFrames));
  EXPECT_FALSE(lane_.system(kPage, 0));
  lane_.drain();
  EXPECT_EQ(launcher_.launches(), (std::vector<std::string>{"player.desktop"}));
  EXPECT_EQ(power_.calls(), (std::vector<std::string>{"suspend"}));
  EXPECT_EQ(state_.streamEnabled.load(), 0u);
}

// The handheld and a page drive one PC: the chord rules see what both hold, and each lets go only
// of what it pressed itself.
class TwoDoorsTest : public ::testing::Test {
 protected:
  TwoDoorsTest() : actions_(state_, power_, launcher_) {}

  // The handheld's key record by virtual key.
  void handheldKey(uint16_t virtualKey, bool release) {
    ControlCommand c;
    c.type = kKey;
    c.args = {virtualKey, 0, static_cast<uint16_t>(release ? kKeyEventKeyUp : 0), 0};
    handheld_.key(c);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const InputEvent& e : device_.events)
      if (e.kind == Kind::kKey) out.push_back((e.release ? "-" : "+") + std::to_string(e.keyCode));
    return out;
  }

  ServerState state_;
  test::RecordingInputDevice device_;
  SharedInputDevice pc_{device_};
  test::RecordingClipboard clipboard_;
  test::FakePower power_;
  test::FakeLauncher launcher_;
  SystemActions actions_;
  InputInjection handheld_{pc_, clipboard_, std::chrono::milliseconds(0)};
  WebInputLane lane_{state_, pc_, clipboard_, actions_, std::chrono::milliseconds(0)};
};

TEST_F(TwoDoorsTest, TheHandheldsCtrlAltAndAPagesKeyAreOneRefusedChord) {
  struct Case {
    const char* key;
    uint16_t code;
  } cases[] = {
      {"Delete", KEY_DELETE}, {"F5", KEY_F5}, {"F11", KEY_F11}, {"Backspace", KEY_BACKSPACE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    device_.events.clear();
    handheldKey(0x11, false);  // Ctrl
    handheldKey(0x12, false);  // Alt
    ASSERT_TRUE(lane_.key(kPage, c.key, {}));
    lane_.drain();
    handheldKey(0x12, true);
    handheldKey(0x11, true);
    EXPECT_EQ(keys(),
              (std::vector<std::string>{"+29", "+56", "-" + std::to_string(c.code), "-56", "-29"}))
        << "the key's press never reaches the desktop";
  }
}

TEST_F(TwoDoorsTest, APagesChordLetsGoOfItsOwnKeysOnly) {
  handheldKey(0x11, false);  // the handheld holds Ctrl
  const std::string_view control[] = {"Control"};
  ASSERT_TRUE(lane_.key(kPage, "Home", control));
  lane_.drain();
  EXPECT_EQ(keys(), (std::vector<std::string>{"+29", "+29", "+102", "-102"}))
      << "the page's Ctrl goes up with the Ctrl the handheld holds still down";
  EXPECT_TRUE(pc_.holds(0, KEY_LEFTCTRL));
  // The handheld's link drops: its Ctrl goes up now.
  handheld_.connectionEnded();
  EXPECT_EQ(keys().back(), "-29");
  // A key both hold goes up once the last of them lets go of it.
  device_.events.clear();
  handheldKey(0x10, false);  // Shift
  const std::string_view shift[] = {"Shift"};
  ASSERT_TRUE(lane_.key(kPage, "a", shift));
  lane_.drain();
  handheldKey(0x10, true);
  EXPECT_EQ(keys(), (std::vector<std::string>{"+42", "+42", "+30", "-30", "-42"}));
}

// The shutdown notice names the device that asked for it, whichever door that came through.
TEST_F(TwoDoorsTest, TheShutdownNoticeNamesTheDeviceThatAsked) {
  std::vector<std::string> notices;  // the lane's thread writes them; read after drain()
  actions_.onShutDownScheduled([&](const std::string& requester) { notices.push_back(requester); });
  test::RecordingSink replies;
  CommandDispatch handheld(state_, replies, handheld_, actions_);
  handheld.nameRequester([] { return std::string("Kitchen handheld"); });
  lane_.deviceNamed(kPage, "Anna's phone");
  lane_.deviceNamed(kOtherPage, "a browser at 10.0.0.7");
  ControlCommand shutDown;
  shutDown.type = kSystem;
  shutDown.args = {kShutDown, 0, 0, 0};
  test::MemoryReader none({});
  EXPECT_EQ(handheld.dispatch(shutDown, none), ReadStatus::kOk);
  ASSERT_TRUE(lane_.system(kOtherPage, kShutDown));
  lane_.drain();
  ASSERT_TRUE(lane_.system(kPage, kShutDown));
  lane_.drain();
  EXPECT_EQ(notices, (std::vector<std::string>{"Kitchen handheld", "a browser at 10.0.0.7",
                                               "Anna's phone"}));
}

}  // namespace
}  // namespace tw
