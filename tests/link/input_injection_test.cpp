#include "link/input_injection.h"

#include <gtest/gtest.h>

#include "helpers/containment_cases.h"
#include "helpers/fakes.h"
#include "helpers/input_fakes.h"
#include "platform/debug_log.h"

namespace tw {
namespace {

using Kind = InputEvent::Kind;

ControlCommand record(uint16_t type, int16_t a0, int16_t a1, int16_t a2, int16_t a3) {
  ControlCommand c;
  c.type = type;
  c.args = {static_cast<uint16_t>(a0), static_cast<uint16_t>(a1), static_cast<uint16_t>(a2),
            static_cast<uint16_t>(a3)};
  return c;
}
ControlCommand pointerRecord(int16_t dx, int16_t dy, int16_t wheel, uint16_t buttons) {
  return record(kPointer, dx, dy, wheel, static_cast<int16_t>(buttons));
}
ControlCommand keyRecord(uint16_t vk, uint16_t scan, uint16_t flags) {
  return record(kKey, static_cast<int16_t>(vk), static_cast<int16_t>(scan),
                static_cast<int16_t>(flags), 0);
}

std::vector<uint8_t> utf16(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

struct KeySeen {
  uint16_t code;
  bool release;
  bool operator==(const KeySeen&) const = default;
};

class InputInjectionTest : public ::testing::Test {
 protected:
  std::vector<KeySeen> keys() const {
    std::vector<KeySeen> out;
    for (const InputEvent& e : device.events)
      if (e.kind == Kind::kKey) out.push_back({e.keyCode, e.release});
    return out;
  }
  ReadStatus text(std::u16string_view body) {
    test::MemoryReader reader(utf16(body));
    return input.text(record(kText, static_cast<int16_t>(body.size() * 2), 0, 0, 0), reader);
  }

  test::RecordingInputDevice device;
  test::RecordingClipboard clipboard;
  InputInjection input{device, clipboard, std::chrono::milliseconds(0)};
};

const std::vector<KeySeen> kPasteChord = {{29, false}, {47, false}, {47, true}, {29, true}};

// Each record is one event: motion always, the buttons whose bit changed, the wheel.
TEST_F(InputInjectionTest, PointerRecordsBecomeOneEventEach) {
  struct Step {
    int16_t dx, dy, wheel;
    uint16_t buttons;
    uint8_t down, up;
  } steps[] = {
      {0, 0, 0, 1, kLeftButton, 0},  // 0 -> 1: left down
      {4, -3, 0, 1, 0, 0},           // held: motion alone
      {0, 0, 0, 1, 0, 0},
      {0, 0, 0, 0, 0, kLeftButton},                 // 1 -> 0: left up
      {0, 0, 0, 5, kLeftButton | kRightButton, 0},  // 0 -> 5: left and right down together
      {0, 0, 0, 2, kMiddleButton, kLeftButton | kRightButton},
      {0, 0, -120, 2, 0, 0},                           // the wheel, no motion
      {1, 1, 0, 0xFFFC, kRightButton, kMiddleButton},  // bits 3-15 add nothing
  };
  for (const Step& s : steps) input.pointer(pointerRecord(s.dx, s.dy, s.wheel, s.buttons));
  ASSERT_EQ(device.events.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const InputEvent& e = device.events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.kind, Kind::kPointer);
    EXPECT_EQ(e.dx, steps[i].dx);
    EXPECT_EQ(e.dy, steps[i].dy);
    EXPECT_EQ(e.wheel, steps[i].wheel);
    EXPECT_EQ(e.buttonsDown, steps[i].down);
    EXPECT_EQ(e.buttonsUp, steps[i].up);
  }
}

TEST_F(InputInjectionTest, ButtonWordSurvivesTheConnection) {
  input.pointer(pointerRecord(0, 0, 0, 1));
  input.connectionEnded();
  input.pointer(pointerRecord(0, 0, 0, 0));  // the next client's first record
  ASSERT_EQ(device.events.size(), 2u);
  EXPECT_EQ(device.events[1].buttonsUp, kLeftButton);
}

TEST_F(InputInjectionTest, FailedPointerInjectionIsNotRepeated) {
  device.failWith = ENODEV;
  input.pointer(pointerRecord(1, 1, 0, 0));
  EXPECT_EQ(device.events.size(), 1u);
}

TEST_F(InputInjectionTest, KeyRecordsByVirtualKeyAndByScanCode) {
  input.key(keyRecord(0x41, 0x1E, 0));                    // A down
  input.key(keyRecord(0x41, 0x1E, 0x0002));               // A up
  input.key(keyRecord(0x00, 0x1D, 0x0008 | 0x0001));      // E0 1D: right Ctrl down
  input.key(keyRecord(0x00, 0x1D, 0x0008 | 0x0001 | 2));  // and up
  input.key(keyRecord(0x25, 0x4B, 0));                    // VK_LEFT: keypad 4
  input.key(keyRecord(0x25, 0x4B, 0x0001));               // extended: the arrow
  input.key(keyRecord(0x07, 0x00, 0));                    // no key: dropped
  input.key(keyRecord(0x41, 0x1E, 0xFFFA));               // sign-widened flags: up, scan code
  EXPECT_EQ(keys(), (std::vector<KeySeen>{{30, false},
                                          {30, true},
                                          {97, false},
                                          {97, true},
                                          {75, false},
                                          {105, false},
                                          {30, true}}));
}

TEST_F(InputInjectionTest, NumLockIsSwitchedOffBeforeTheKey) {
  device.numLock = true;
  input.key(keyRecord(0x41, 0x1E, 0));
  input.key(keyRecord(0x41, 0x1E, 2));
  // Num Lock press and release first, then A; the second record finds it off.
  EXPECT_EQ(keys(), (std::vector<KeySeen>{{69, false}, {69, true}, {30, false}, {30, true}}));
}

TEST_F(InputInjectionTest, KeysLeftPressedAreReleasedWhenTheConnectionEnds) {
  input.key(keyRecord(0xA2, 0, 0));  // left Ctrl down
  input.key(keyRecord(0x10, 0, 0));  // Shift down
  input.key(keyRecord(0x43, 0, 0));  // C down
  input.key(keyRecord(0x43, 0, 2));  // C up
  device.events.clear();
  input.connectionEnded();
  EXPECT_EQ(keys(), (std::vector<KeySeen>{{29, true}, {42, true}}));
  device.events.clear();
  input.connectionEnded();
  EXPECT_TRUE(device.events.empty()) << "released once";
}

TEST_F(InputInjectionTest, UnicodeKeysTypeCharactersWherTheDeviceCan) {
  device.characters = true;
  input.key(keyRecord(0, 0x20AC, 4));      // € down
  input.key(keyRecord(0, 0x20AC, 4 | 2));  // € up
  // U+1F600 as a surrogate pair: high down, low down, high up, low up.
  input.key(keyRecord(0, 0xD83D, 4));
  input.key(keyRecord(0, 0xDE00, 4));
  input.key(keyRecord(0, 0xD83D, 4 | 2));
  input.key(keyRecord(0, 0xDE00, 4 | 2));
  input.key(keyRecord(0, 0xDE00, 4));  // a lone low half: dropped
  input.key(keyRecord(0, 0x00E9, 4));  // é, left held
  input.connectionEnded();
  std::vector<std::pair<char32_t, bool>> seen;
  for (const InputEvent& e : device.events) {
    ASSERT_EQ(e.kind, Kind::kCharacter);
    seen.emplace_back(e.character, e.release);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<char32_t, bool>>{{0x20AC, false},
                                                          {0x20AC, true},
                                                          {0x1F600, false},
                                                          {0x1F600, true},
                                                          {0xE9, false},
                                                          {0xE9, true}}));
  EXPECT_TRUE(clipboard.texts.empty());
}

// Every character still down when the link drops is released, newest first, once; one its
// client released is not.
TEST_F(InputInjectionTest, EveryCharacterLeftPressedIsReleasedWhenTheConnectionEnds) {
  device.characters = true;
  input.key(keyRecord(0, 0x00E9, 4));      // é down
  input.key(keyRecord(0, 0x00FC, 4));      // ü down, é still held
  input.key(keyRecord(0, 0x0416, 4));      // Ж down
  input.key(keyRecord(0, 0x00FC, 4 | 2));  // ü up
  input.key(keyRecord(0, 0xD83D, 4));      // U+1F600 down
  input.key(keyRecord(0, 0xDE00, 4));
  input.key(keyRecord(0, 0x00E9, 4));  // é again: an autorepeat, still one key
  device.events.clear();
  input.connectionEnded();
  std::vector<std::pair<char32_t, bool>> seen;
  for (const InputEvent& e : device.events) seen.emplace_back(e.character, e.release);
  EXPECT_EQ(seen,
            (std::vector<std::pair<char32_t, bool>>{{0xE9, true}, {0x1F600, true}, {0x416, true}}));
  device.events.clear();
  input.connectionEnded();
  EXPECT_TRUE(device.events.empty()) << "released once";

  // A release the device refuses is not tried again.
  input.key(keyRecord(0, 0x00E9, 4));
  device.failWith = EIO;
  input.connectionEnded();
  device.failWith = 0;
  device.events.clear();
  input.connectionEnded();
  EXPECT_TRUE(device.events.empty());
}

TEST_F(InputInjectionTest, UnicodeKeysGoByTheClipboardWhereTheDeviceCannotTypeThem) {
  input.key(keyRecord(0, 0x20AC, 4));
  input.key(keyRecord(0, 0x20AC, 4 | 2));
  input.key(keyRecord(0, 0xD83D, 4));
  input.key(keyRecord(0, 0xDE00, 4));
  EXPECT_EQ(clipboard.texts, (std::vector<std::u16string>{u"\u20AC", u"\U0001F600"}));
  std::vector<KeySeen> twoChords = kPasteChord;
  twoChords.insert(twoChords.end(), kPasteChord.begin(), kPasteChord.end());
  EXPECT_EQ(keys(), twoChords) << "one paste per character, on its press";
}

TEST_F(InputInjectionTest, TextGetsCrLfLineBreaksAndThePasteChord) {
  EXPECT_EQ(text(u"a\nb"), ReadStatus::kOk);
  EXPECT_EQ(std::u16string(input.clipboardText(), input.clipboardTextUnits()), u"a\r\nb");
  EXPECT_EQ(clipboard.texts, std::vector<std::u16string>{u"a\r\nb"});
  EXPECT_EQ(keys(), kPasteChord);

  // CR units already there stay; every LF gets one.
  EXPECT_EQ(text(u"\r\n\n\nx\r"), ReadStatus::kOk);
  EXPECT_EQ(clipboard.texts.back(), u"\r\r\n\r\n\r\nx\r");
}

TEST_F(InputInjectionTest, TextOfLengthZeroChangesNothing) {
  EXPECT_EQ(text(u""), ReadStatus::kOk);
  EXPECT_TRUE(clipboard.texts.empty());
  EXPECT_TRUE(device.events.empty());
}

// A text that was not placed would paste the clipboard's old content, the user's own.
TEST_F(InputInjectionTest, RefusedClipboardPastesNothing) {
  clipboard.refuse = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(text(u"x"), ReadStatus::kOk);
  input.key(keyRecord(0, 0x0416, kKeyEventUnicode));  // typed through the clipboard
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Text not pasted: the clipboard could not be set\n"
            "Character U+0416 not typed: the clipboard could not be set\n");
  EXPECT_TRUE(keys().empty());
}

TEST_F(InputInjectionTest, WithNoClipboardATextRecordPastesNothing) {
  NoClipboard none;
  InputInjection headless(device, none, std::chrono::milliseconds(0));
  test::MemoryReader reader(utf16(u"secret?"));
  EXPECT_EQ(headless.text(record(kText, 14, 0, 0, 0), reader), ReadStatus::kOk);
  EXPECT_TRUE(device.events.empty());
}

// A character typed through the clipboard is placed for one paste; a Text record's body stays.
TEST_F(InputInjectionTest, OnlyCharactersAskForTheUsersClipboardBack) {
  EXPECT_EQ(text(u"kept"), ReadStatus::kOk);
  input.key(keyRecord(0, 0x0416, kKeyEventUnicode));
  input.key(keyRecord(0, 0x0416, kKeyEventUnicode | kKeyEventKeyUp));
  EXPECT_EQ(clipboard.texts, (std::vector<std::u16string>{u"kept", u"\u0416"}));
  EXPECT_EQ(clipboard.onePaste, (std::vector<bool>{false, true}));
}

TEST_F(InputInjectionTest, ChordsThatReachPastTheProtocolAreDropped) {
  for (const test::ContainmentCase& k : test::containmentCases()) {
    SCOPED_TRACE(k.what);
    test::RecordingInputDevice fresh;
    InputInjection injection(fresh, clipboard, std::chrono::milliseconds(0));
    for (const test::KeyRecord& r : k.records)
      injection.key(keyRecord(r.virtualKey, r.scanCode, static_cast<uint16_t>(r.flags)));
    std::vector<uint16_t> presses;
    for (const InputEvent& e : fresh.events)
      if (!e.release) presses.push_back(e.keyCode);
    EXPECT_EQ(presses, k.pressesSeen);
  }
}

// Each drop says which key and which rule, once.
TEST_F(InputInjectionTest, EachDroppedKeyNamesItsRule) {
  // Other tests of this process dropped keys just now: those lines are not repeats of these.
  debugRestartFolding();
  testing::internal::CaptureStderr();
  for (int vk : {0x12, 0x2C, 0x11, 0x70, 0x5F})
    input.key(keyRecord(static_cast<uint16_t>(vk), 0, 0));
  input.key(keyRecord(0x5F, 0, kKeyEventKeyUp));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Key 99 press dropped: Alt+SysRq reaches the kernel's SysRq handler\n"
            "Key 59 press dropped: Ctrl+Alt chord of the console, reboot or X server kill\n"
            "Key 142 press dropped: power, sleep and wake-up keys act on the machine\n"
            "Key 142 release dropped: power, sleep and wake-up keys act on the machine\n");
  EXPECT_EQ(keys(), (std::vector<KeySeen>{{kKeyLeftAlt, false}, {kKeyLeftCtrl, false}}));
}

TEST_F(InputInjectionTest, APasteChordIsNotTurnedIntoAPlainV) {
  // The client holds Alt and F5: the paste chord's Ctrl would complete Ctrl+Alt+F5.
  input.key(keyRecord(0x12, 0, 0));
  input.key(keyRecord(0x74, 0, 0));
  EXPECT_EQ(text(u"x"), ReadStatus::kOk);
  EXPECT_EQ(keys(), (std::vector<KeySeen>{{kKeyLeftAlt, false}, {kKeyF5, false}}));
}

TEST_F(InputInjectionTest, LargestBodyAllLineBreaksFitsTheClipboardBuffer) {
  std::vector<uint8_t> body(32767, 0);
  for (size_t i = 0; i + 1 < body.size(); i += 2) body[i] = '\n';
  body.push_back(0x55);  // the next record's first byte
  test::MemoryReader reader(body);
  EXPECT_EQ(input.text(record(kText, 32767, 0, 0, 0), reader), ReadStatus::kOk);
  EXPECT_EQ(reader.consumed(), 32767u);
  ASSERT_EQ(input.clipboardTextUnits(), 2u * 16383u);
  EXPECT_EQ(clipboard.texts.back().substr(0, 4), u"\r\n\r\n");
}

}  // namespace
}  // namespace tw
