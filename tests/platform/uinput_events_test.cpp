/*
 * Input events go in and evdev records are compared with literal lists, without a device. A helper
 * runs one InputEvent through a UinputEventBuilder and keeps just the entries it filled, so a
 * whole report is checked at once, order included. The builder carries the wheel remainder from
 * call to call, so the order of calls on one builder matters. UinputRecorder puts the same builder
 * behind InputDevice, which lets recorded key chords run through InputInjection and be judged by
 * the presses and releases that come out.
 */
#include "platform/uinput/uinput_events.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <vector>

#include "helpers/containment_cases.h"
#include "helpers/input_fakes.h"
#include "link/input_injection.h"
#include "platform/uinput/uinput_device.h"

namespace tw {
namespace {

// /dev/uinput cannot be opened where the tests run: what each event becomes is checked here,
// without the device. Every record makes exactly one report.
struct Ev {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Ev&) const = default;
};

// Copies only the first n entries, n being the count the builder returns. An event the builder
// cannot express gives an empty vector, without even the closing SYN_REPORT.
std::vector<Ev> build(UinputEventBuilder& builder, const InputEvent& event) {
  UinputEventBuilder::Events events;
  size_t n = builder.build(event, events);
  std::vector<Ev> out;
  for (size_t i = 0; i < n; ++i) out.push_back({events[i].type, events[i].code, events[i].value});
  return out;
}

// Button masks go in separately, so one event can press some buttons and release others. Wheel
// values count 120 to a notch.
InputEvent pointer(int32_t dx, int32_t dy, int32_t wheel, uint8_t down = 0, uint8_t up = 0) {
  InputEvent e;
  e.kind = InputEvent::Kind::kPointer;
  e.dx = dx;
  e.dy = dy;
  e.wheel = wheel;
  e.buttonsDown = down;
  e.buttonsUp = up;
  return e;
}

const Ev kSyn{EV_SYN, SYN_REPORT, 0};

TEST(UinputEventsTest, PointerEventsMakeOneReportEach) {
  UinputEventBuilder b;
  EXPECT_EQ(
      build(b, pointer(5, -3, 0, kLeftButton)),
      (std::vector<Ev>{{EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}, {EV_KEY, BTN_LEFT, 1}, kSyn}));
  // Buttons come out in the order left, middle, right, with presses and releases mixed: left and
  // right down and middle up give 1, 0, 1.
  EXPECT_EQ(build(b, pointer(0, 0, 0, kLeftButton | kRightButton, kMiddleButton)),
            (std::vector<Ev>{
                {EV_KEY, BTN_LEFT, 1}, {EV_KEY, BTN_MIDDLE, 0}, {EV_KEY, BTN_RIGHT, 1}, kSyn}));
  EXPECT_EQ(build(b, pointer(0, 0, 0)), (std::vector<Ev>{kSyn}));
}

TEST(UinputEventsTest, WheelSendsHighResolutionDeltaAndWholeNotches) {
  UinputEventBuilder b;
  EXPECT_EQ(build(b, pointer(0, 0, -120)),
            (std::vector<Ev>{{EV_REL, REL_WHEEL_HI_RES, -120}, {EV_REL, REL_WHEEL, -1}, kSyn}));
  // Half a notch: the fine delta is sent at once, REL_WHEEL is left out, and the 60 stays in the
  // builder for the next call.
  EXPECT_EQ(build(b, pointer(0, 0, 60)), (std::vector<Ev>{{EV_REL, REL_WHEEL_HI_RES, 60}, kSyn}));
  EXPECT_EQ(build(b, pointer(0, 0, 300)),  // 60 carried + 300: three notches, 0 left
            (std::vector<Ev>{{EV_REL, REL_WHEEL_HI_RES, 300}, {EV_REL, REL_WHEEL, 3}, kSyn}));
  // The remainder is 0 again after 360 made three notches, so 240 gives exactly two. Motion comes
  // before the wheel in the same report.
  EXPECT_EQ(
      build(b, pointer(1, 0, 240)),
      (std::vector<Ev>{
          {EV_REL, REL_X, 1}, {EV_REL, REL_WHEEL_HI_RES, 240}, {EV_REL, REL_WHEEL, 2}, kSyn}));
}

TEST(UinputEventsTest, KeysAndCharacters) {
  UinputEventBuilder b;
  InputEvent key;
  key.kind = InputEvent::Kind::kKey;
  key.keyCode = KEY_A;
  EXPECT_EQ(build(b, key), (std::vector<Ev>{{EV_KEY, KEY_A, 1}, kSyn}));
  key.release = true;
  EXPECT_EQ(build(b, key), (std::vector<Ev>{{EV_KEY, KEY_A, 0}, kSyn}));
  InputEvent character;
  character.kind = InputEvent::Kind::kCharacter;
  character.character = U'\u20AC';
  // Zero entries here is what UinputRecorder::inject turns into EOPNOTSUPP.
  EXPECT_TRUE(build(b, character).empty()) << "no key map to change on a kernel device";
}

TEST(UinputEventsTest, TheDeviceOffersEveryKeyButThePowerKeys) {
  for (unsigned code : {KEY_POWER, KEY_SLEEP, KEY_SUSPEND, KEY_WAKEUP})
    EXPECT_FALSE(UinputEventBuilder::advertisesKey(code)) << code;
  for (unsigned code : {KEY_ESC, KEY_A, KEY_SYSRQ, KEY_F1, KEY_F12, KEY_DELETE, KEY_BACKSPACE,
                        KEY_LEFTALT, KEY_RIGHTCTRL, KEY_KPDOT, KEY_NUMLOCK, KEY_VOLUMEUP,
                        KEY_PLAYPAUSE, KEY_OK, KEY_ALS_TOGGLE, BTN_LEFT, BTN_MIDDLE, BTN_RIGHT})
    EXPECT_TRUE(UinputEventBuilder::advertisesKey(code)) << code;
  size_t offered = 0;
  // The mouse buttons lie below KEY_CNT as well, so they are part of this count; each true adds 1.
  for (unsigned code = 0; code < KEY_CNT; ++code)
    offered += UinputEventBuilder::advertisesKey(code);
  EXPECT_GT(offered, 500u) << "the whole keyboard range";
}

// What the device is handed for each chord: the injection's records, through this device's
// event builder, as the evdev events written to /dev/uinput.
class UinputRecorder : public InputDevice {
 public:
  // Appends across calls, so one recorder holds the whole stream of a chord in order. The result
  // is 0 or an errno value.
  int inject(const InputEvent& event) override {
    UinputEventBuilder::Events out;
    const size_t n = builder_.build(event, out);
    for (size_t i = 0; i < n; ++i) events.push_back({out[i].type, out[i].code, out[i].value});
    return n == 0 ? EOPNOTSUPP : 0;
  }
  bool typesCharacters() const override { return false; }
  bool numLockOn() override { return false; }
  std::vector<Ev> events;

 private:
  UinputEventBuilder builder_;
};

TEST(UinputEventsTest, RefusedChordsNeverReachTheDevice) {
  test::RecordingClipboard clipboard;
  for (const test::ContainmentCase& k : test::containmentCases()) {
    SCOPED_TRACE(k.what);
    // A fresh device and injection for each case keep keys held in one chord from leaking into the
    // next.
    UinputRecorder device;
    InputInjection input(device, clipboard, std::chrono::milliseconds(0));
    for (const test::KeyRecord& r : k.records) {
      ControlCommand command;
      command.type = kKey;
      command.args = {r.virtualKey, r.scanCode, static_cast<uint16_t>(r.flags), 0};
      input.key(command);
    }
    // Must come before the counting: releases made when the connection ends are part of the
    // balance checked below.
    input.connectionEnded();
    std::vector<uint16_t> presses;
    int held = 0;
    for (const Ev& e : device.events) {
      if (e.type != EV_KEY) continue;
      EXPECT_TRUE(UinputEventBuilder::advertisesKey(e.code)) << e.code;
      if (e.value == 1) presses.push_back(e.code);
      // A press adds 1 and a release takes 1 away. A release without a press takes the sum below
      // zero, which is why the check is for at most 0.
      held += e.value == 1 ? 1 : -1;
    }
    EXPECT_EQ(presses, k.pressesSeen);
    EXPECT_LE(held, 0) << "every key pressed is released";
  }
}

TEST(UinputDeviceTest, OpenSaysWhyWhereUinputCannotBeOpened) {
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "uinput is reachable here";
  // Starts at 0, so a nonzero value afterwards shows that open() itself reported the reason.
  int error = 0;
  EXPECT_EQ(UinputDevice::open(error), nullptr);
  EXPECT_NE(error, 0);
}

}  // namespace
}  // namespace tw
