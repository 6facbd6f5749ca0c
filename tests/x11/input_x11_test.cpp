// The input layer against a real X server: XTest events arrive at a real X client's window, and
// text goes through Qt's clipboard to other real X clients (xclip, a Qt text field). Starts an
// Xvfb of its own; exits 77 (skipped) when Xvfb is not installed.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "client_connection.h"
#include "helpers/containment_cases.h"
#include "helpers/fakes.h"
#include "helpers/records.h"
#include "link/input_injection.h"
#include "link/shared_input_device.h"
#include "platform/clipboard.h"
#include "platform/qt/qt_clipboard.h"
#include "platform/xtest/xtest_device.h"
#include "x11/child_process.h"
#include "x11/link_rig.h"

namespace tw {
namespace {

using Lines = std::vector<std::string>;

// The line without its time stamp.
std::string event(const std::string& line) {
  return line.substr(0, line.find(" @"));
}

using test::record;

std::vector<uint8_t> utf16(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Runs `work` on a thread of its own while this (the QGuiApplication's) thread serves Qt's
// events: the clipboard is set here, and other clients' requests for it are answered here.
void withEventLoop(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
}

class XTestInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* reason = nullptr;
    device = XTestDevice::open(nullptr, reason);
    ASSERT_TRUE(device) << reason;
    ASSERT_TRUE(device->typesCharacters()) << "the server's map has a spare keycode";
    // Each test starts with Num Lock off.
    if (device->numLockOn()) tap(KEY_NUMLOCK);
    ASSERT_TRUE(observer.start({TW_X11_OBSERVER}));
    ASSERT_EQ(observer.readLine(5000).value_or("none"), "ready");
  }

  void tap(uint16_t code) {
    InputEvent e;
    e.kind = InputEvent::Kind::kKey;
    e.keyCode = code;
    device->inject(e);
    e.release = true;
    device->inject(e);
  }

  // Every event the observer saw up to now: a tap of Pause (X keycode 127) marks the end.
  Lines seen() {
    tap(KEY_PAUSE);
    Lines lines;
    while (auto line = observer.readLine(3000)) {
      std::string e = event(*line);
      if (e.rfind("key-press 127 ", 0) == 0) continue;
      if (e.rfind("key-release 127 ", 0) == 0) return lines;
      lines.push_back(e);
    }
    ADD_FAILURE() << "the observer stopped answering";
    return lines;
  }

  test::ChildProcess observer;
  std::unique_ptr<XTestDevice> device;
  NoClipboard noClipboard;
};

TEST_F(XTestInputTest, ButtonWordsPressAndReleaseOnlyOnChange) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  input.pointer(record(kPointer, 0, 0, 0, 1));
  input.pointer(record(kPointer, 5, 3, 0, 1));
  input.pointer(record(kPointer, 0, 0, 0, 1));
  input.pointer(record(kPointer, 0, 0, 0, 0));
  EXPECT_EQ(seen(), (Lines{"button-press 1", "motion 517 387", "button-release 1"}));

  // 5 after 0: motion, left and right down, in one record.
  input.pointer(record(kPointer, -7, 1, 0, 5));
  EXPECT_EQ(seen(), (Lines{"motion 510 388", "button-press 1", "button-press 3"}));
  input.pointer(record(kPointer, 0, 0, 0, 0));
  EXPECT_EQ(seen(), (Lines{"button-release 1", "button-release 3"}));
}

TEST_F(XTestInputTest, WheelClicksWholeNotchesAndCarriesTheRest) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  input.pointer(record(kPointer, 0, 0, -120, 0));
  EXPECT_EQ(seen(), (Lines{"button-press 5", "button-release 5"}));
  input.pointer(record(kPointer, 0, 0, 60, 0));
  EXPECT_EQ(seen(), Lines{});
  input.pointer(record(kPointer, 0, 0, 300, 0));  // with the 60 carried: three notches up
  EXPECT_EQ(seen(), (Lines{"button-press 4", "button-release 4", "button-press 4",
                           "button-release 4", "button-press 4", "button-release 4"}));
}

TEST_F(XTestInputTest, LeftButtonHeldByOneClientIsReleasedByTheNext) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  input.pointer(record(kPointer, 0, 0, 0, 1));
  input.connectionEnded();
  EXPECT_EQ(seen(), Lines{"button-press 1"}) << "the button stays down between clients";
  input.pointer(record(kPointer, 0, 0, 0, 0));
  EXPECT_EQ(seen(), Lines{"button-release 1"});
}

TEST_F(XTestInputTest, KeyPressAndReleaseAndTheNumLockRule) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  input.key(record(kKey, 0x41, 0x1E, 0));
  input.key(record(kKey, 0x41, 0x1E, 2));
  EXPECT_EQ(seen(), (Lines{"key-press 38 0x61", "key-release 38 0x61"}));

  tap(KEY_NUMLOCK);
  ASSERT_TRUE(device->numLockOn());
  seen();
  input.key(record(kKey, 0x41, 0x1E, 0));
  input.key(record(kKey, 0x41, 0x1E, 2));
  EXPECT_EQ(seen(), (Lines{"key-press 77 0xff7f", "key-release 77 0xff7f", "key-press 38 0x61",
                           "key-release 38 0x61"}));
  EXPECT_FALSE(device->numLockOn());
}

// The keypad's digit and decimal-point virtual keys type the digit and the dot even though the
// Num Lock rule has just switched Num Lock off.
TEST_F(XTestInputTest, KeypadDigitVirtualKeysTypeDigitsUnderTheNumLockRule) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  tap(KEY_NUMLOCK);
  ASSERT_TRUE(device->numLockOn());
  seen();
  input.key(record(kKey, 0x65, 0x4C, 0));  // VK_NUMPAD5
  input.key(record(kKey, 0x65, 0x4C, 2));
  input.key(record(kKey, 0x6E, 0x53, 0));  // VK_DECIMAL
  input.key(record(kKey, 0x6E, 0x53, 2));
  EXPECT_EQ(seen(), (Lines{"key-press 77 0xff7f", "key-release 77 0xff7f", "key-press 14 0x35",
                           "key-release 14 0x35", "key-press 60 0x2e", "key-release 60 0x2e"}));
  EXPECT_FALSE(device->numLockOn());
}

TEST_F(XTestInputTest, UnicodeKeysTypeCharactersOutsideLatin1) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  input.key(record(kKey, 0, 0x0416, 4));  // Ж
  input.key(record(kKey, 0, 0x0416, 6));
  input.key(record(kKey, 0, 0xD83D, 4));  // U+1F600 as a surrogate pair
  input.key(record(kKey, 0, 0xDE00, 4));
  input.key(record(kKey, 0, 0xD83D, 6));
  input.key(record(kKey, 0, 0xDE00, 6));
  Lines lines = seen();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("key-press "), std::string::npos);
  EXPECT_NE(lines[0].find(" 0x1000416"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("key-release "), std::string::npos);
  EXPECT_NE(lines[2].find(" 0x101f600"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("key-release "), std::string::npos);
}

// The chords that reach past the protocol never arrive at a window, and the ordinary ones do.
// The display's own server keys are off (main), so a Ctrl+Alt+F-key would reach the window if it
// were let through.
TEST_F(XTestInputTest, RefusedChordsNeverReachAWindow) {
  for (const test::ContainmentCase& k : test::containmentCases()) {
    SCOPED_TRACE(k.what);
    InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
    for (const test::KeyRecord& r : k.records)
      input.key(record(kKey, r.virtualKey, r.scanCode, static_cast<int>(r.flags)));
    input.connectionEnded();
    Lines presses;
    for (const std::string& line : seen())
      if (line.rfind("key-press ", 0) == 0) presses.push_back(line.substr(0, line.rfind(' ')));
    Lines expected;
    for (uint16_t code : k.pressesSeen)
      expected.push_back("key-press " + std::to_string(code + 8));  // X keycode: Linux code + 8
    EXPECT_EQ(presses, expected);
  }
}

// Runs setxkbmap on the test's display with `options` after the server-keys option of main.
bool keyboardOptions(const std::string& options) {
  return std::system(("setxkbmap -option -option srvrkeys:none " + options).c_str()) == 0;
}

// Two doors on one display: one holds the Ctrl+Alt of a chord, the other gives its key (Delete,
// F5, F11, Backspace, the keys a page offers): the key never arrives. With Caps Lock made a Ctrl
// key (ctrl:nocaps), the desktop's own modifier state says it is one.
TEST_F(XTestInputTest, ChordsMadeAcrossTwoDoorsNeverReachAWindow) {
  struct Key {
    const char* name;
    uint16_t virtualKey;
    int flags;
    int xKeycode;
  } const keys[] = {{"Delete", 0x2E, 1, 119},
                    {"F5", 0x74, 0, 71},
                    {"F11", 0x7A, 0, 95},
                    {"Backspace", 0x08, 0, 22}};
  struct Control {
    const char* options;
    uint16_t virtualKey;
    int xKeycode;
  } const controls[] = {{"", 0x11, 37}, {"-option ctrl:nocaps", 0x14, 66}};
  for (const Control& control : controls) {
    SCOPED_TRACE(control.options);
    ASSERT_TRUE(keyboardOptions(control.options));
    for (const Key& key : keys) {
      SCOPED_TRACE(key.name);
      SharedInputDevice pc(*device);
      InputInjection handheld(pc, noClipboard, std::chrono::milliseconds(0));
      InputInjection web(pc, noClipboard, std::chrono::milliseconds(0));
      handheld.key(record(kKey, control.virtualKey, 0, 0));
      handheld.key(record(kKey, 0x12, 0, 0));  // Alt
      web.key(record(kKey, key.virtualKey, 0, key.flags));
      web.key(record(kKey, key.virtualKey, 0, key.flags | 2));
      handheld.key(record(kKey, 0x12, 0, 2));
      handheld.key(record(kKey, control.virtualKey, 0, 2));
      Lines presses;
      for (const std::string& line : seen())
        if (line.rfind("key-press ", 0) == 0) presses.push_back(line.substr(0, line.rfind(' ')));
      EXPECT_EQ(presses, (Lines{"key-press " + std::to_string(control.xKeycode), "key-press 64"}));
    }
  }
  EXPECT_TRUE(keyboardOptions(""));
}

TEST_F(XTestInputTest, KeysLeftPressedAreReleasedWhenTheConnectionEnds) {
  InputInjection input(*device, noClipboard, std::chrono::milliseconds(0));
  input.key(record(kKey, 0xA2, 0x1D, 0));  // left Ctrl down
  input.key(record(kKey, 0x10, 0x2A, 0));  // Shift down
  input.key(record(kKey, 0, 0x0416, 4));   // Ж down
  input.key(record(kKey, 0, 0x00FC, 4));   // ü down, on a second spare keycode, Ж still held
  Lines pressed = seen();
  ASSERT_EQ(pressed.size(), 4u) << ::testing::PrintToString(pressed);
  input.connectionEnded();
  Lines lines = seen();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "key-release 37 0xffe3");
  EXPECT_EQ(lines[1], "key-release 50 0xffe1");
  // Both spare keycodes go up, ü's first: none is left to autorepeat.
  auto keycode = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  EXPECT_EQ(lines[2], "key-release " + keycode(pressed[3]));
  EXPECT_EQ(lines[3], "key-release " + keycode(pressed[2]));
}

// Through the control server on a real TCP connection (needs the control port: run inside a
// network namespace of its own). A client that vanishes leaves no key held, and its pointer
// button word is the next client's starting point.
TEST_F(XTestInputTest, LinkReleasesKeysOfAVanishedClientButKeepsItsButtons) {
  test::LinkRig rig(*device, noClipboard);
  auto expectNext = [&](const std::string& wanted) {
    auto line = observer.readLine(5000);
    ASSERT_TRUE(line.has_value()) << "waiting for " << wanted;
    EXPECT_EQ(event(*line), wanted);
  };
  client::ClientConnection first;
  std::string error;
  ASSERT_TRUE(test::LinkRig::connect(first, error)) << error;
  first.send(record(kKey, 0xA2, 0x1D, 0));   // left Ctrl down
  first.send(record(kPointer, 0, 0, 0, 1));  // left button down
  expectNext("key-press 37 0xffe3");
  expectNext("button-press 1");
  first.reset();  // the link drops
  expectNext("key-release 37 0xffe3");

  client::ClientConnection second;
  ASSERT_TRUE(test::LinkRig::connect(second, error)) << error;
  second.send(record(kPointer, 0, 0, 0, 0));
  expectNext("button-release 1");
  second.close();
  EXPECT_EQ(seen(), Lines{}) << "nothing else";
}

// What another X client reads from the display's clipboard.
std::string readClipboard() {
  std::string text;
  FILE* pipe = ::popen("xclip -o -selection clipboard 2>/dev/null", "r");
  if (pipe == nullptr) return "(xclip failed)";
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, got);
  ::pclose(pipe);
  return text;
}

// Text records through Qt's clipboard, read back by other X clients.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* reason = nullptr;
    device = XTestDevice::open(nullptr, reason);
    ASSERT_TRUE(device) << reason;
    input = std::make_unique<InputInjection>(*device, clipboard, std::chrono::milliseconds(0));
  }

  // Sends one Text record with `body` as its body bytes, followed by a record of the next type,
  // and checks that exactly the body was taken.
  void sendText(int16_t length, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes = body;
    bytes.resize(body.size() + kCommandSize, 0x55);
    test::MemoryReader reader(bytes);
    EXPECT_EQ(input->text(record(kText, length), reader), ReadStatus::kOk);
    EXPECT_EQ(reader.consumed(), body.size()) << "the connection stays in step";
  }

  std::unique_ptr<XTestDevice> device;
  QtClipboard clipboard;
  std::unique_ptr<InputInjection> input;
};

TEST_F(ClipboardTest, TextIsPlacedWithCrLfReadBackWithLfAndPasted) {
  test::ChildProcess field;
  ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
  withEventLoop([&] {
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    sendText(6, utf16(u"a\nb"));
    EXPECT_EQ(std::u16string(input->clipboardText(), input->clipboardTextUnits()), u"a\r\nb");
    EXPECT_EQ(readClipboard(), "a\nb");
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text a\\nb");

    // Length 0: nothing read, nothing placed, nothing pasted; the next text pastes once.
    sendText(0, {});
    EXPECT_EQ(readClipboard(), "a\nb");
    sendText(2, utf16(u"c"));
    EXPECT_EQ(readClipboard(), "c");
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text a\\nbc");
  });
}

// The application's thread does not answer in time: the text is not placed, ever, and nothing
// is pasted (the clipboard's earlier content is the user's). The next text pastes once.
TEST_F(ClipboardTest, UnansweredClipboardPastesNothing) {
  test::ChildProcess field;
  ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
  withEventLoop([&] {
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    sendText(2, utf16(u"e"));
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text e");
  });
  // This thread serves no events meanwhile.
  QtClipboard slow(std::chrono::milliseconds(50));
  InputInjection late(*device, slow, std::chrono::milliseconds(0));
  test::MemoryReader reader(utf16(u"zz"));
  EXPECT_EQ(late.text(record(kText, 4), reader), ReadStatus::kOk);
  withEventLoop([&] {
    EXPECT_EQ(readClipboard(), "e");
    sendText(2, utf16(u"f"));
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text ef") << "no paste of the old content";
  });
}

// Characters outside Latin-1, typed by key records, reach a real Qt client as text.
TEST_F(ClipboardTest, UnicodeKeysTypeIntoAQtTextField) {
  test::ChildProcess field;
  ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
  withEventLoop([&] {
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    for (int unit : {0x0416, 0xD83D, 0xDE00, 0x20AC}) {
      input->key(record(kKey, 0, unit, 4));
      input->key(record(kKey, 0, unit, 6));
    }
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text \u0416");
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text \u0416\U0001F600");
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text \u0416\U0001F600\u20AC");
  });
}

// A kernel input device: keys only, so characters go through the clipboard and the paste
// chord. Its keys reach the display through XTest.
class KeysOnlyDevice : public InputDevice {
 public:
  explicit KeysOnlyDevice(InputDevice& keys) : keys_(keys) {}
  int inject(const InputEvent& event) override {
    return event.kind == InputEvent::Kind::kCharacter ? EINVAL : keys_.inject(event);
  }
  bool typesCharacters() const override { return false; }
  bool numLockOn() override { return keys_.numLockOn(); }

 private:
  InputDevice& keys_;
};

// Another program copies `text`, as the user would; returns once the display says so.
bool copyElsewhere(const std::string& text) {
  const std::string command =
      "printf '%s' '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  for (int i = 0; i < 100; ++i) {
    if (readClipboard() == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Characters typed through the clipboard paste themselves, and afterwards the clipboard holds
// what the user had copied, not the first character of the run.
TEST_F(ClipboardTest, CharactersTypedThroughTheClipboardGiveTheUsersCopyBack) {
  test::ChildProcess field;
  ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
  KeysOnlyDevice keys(*device);
  QtClipboard lending(std::chrono::milliseconds(2000),
                      {std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
                       std::chrono::milliseconds(2000)});
  InputInjection typing(keys, lending, std::chrono::milliseconds(0));
  withEventLoop([&] {
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    ASSERT_TRUE(copyElsewhere("my secret"));
    for (int unit : {0x0416, 0x20AC}) {
      typing.key(record(kKey, 0, unit, 4));
      typing.key(record(kKey, 0, unit, 6));
    }
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text \u0416");
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text \u0416\u20AC");
    std::string now;
    for (int i = 0; i < 100 && (now = readClipboard()) != "my secret"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(now, "my secret");
  });
  EXPECT_FALSE(field.readLine(300)) << "nothing pasted after the characters";
}

// The user copies something while a typed character is still lent the clipboard: the give-back
// leaves the newer copy alone.
TEST_F(ClipboardTest, ACopyMadeBeforeTheGiveBackStays) {
  test::ChildProcess field;
  ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
  KeysOnlyDevice keys(*device);
  QtClipboard lending(std::chrono::milliseconds(2000),
                      {std::chrono::milliseconds(3000), std::chrono::milliseconds(5000),
                       std::chrono::milliseconds(2000)});
  InputInjection typing(keys, lending, std::chrono::milliseconds(0));
  withEventLoop([&] {
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    ASSERT_TRUE(copyElsewhere("old"));
    typing.key(record(kKey, 0, 0x0416, 4));
    typing.key(record(kKey, 0, 0x0416, 6));
    EXPECT_EQ(field.readLine(5000).value_or("none"), "text \u0416");
    EXPECT_EQ(readClipboard(), "\u0416") << "still lent";
    ASSERT_TRUE(copyElsewhere("newer"));
    // Past the latest give-back.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_EQ(readClipboard(), "newer");
  });
}

// Two threads place texts at once, as the handheld's link and the web lane do: each placement is
// made whole, one after the other (under AddressSanitizer this is where a placement once freed
// what the other was waiting on).
TEST_F(ClipboardTest, TwoThreadsPlacingAtOnce) {
  // No program reads these texts: a placement waits for its predecessor's paste only a moment.
  QtClipboard quick(std::chrono::milliseconds(2000),
                    {std::chrono::milliseconds(500), std::chrono::milliseconds(3000),
                     std::chrono::milliseconds(1)});
  constexpr int kPlacements = 500;
  std::atomic<int> placed{0};
  withEventLoop([&] {
    auto place = [&](char16_t unit) {
      for (int i = 0; i < kPlacements; ++i) {
        const std::u16string text(static_cast<size_t>(i % 7 + 1), unit);
        if (quick.placeText(text.data(), text.size())) ++placed;
      }
    };
    std::thread handheld(place, u'h');
    std::thread web(place, u'w');
    handheld.join();
    web.join();
  });
  EXPECT_EQ(placed.load(), 2 * kPlacements);
  withEventLoop([&] {
    // One thread's last text, whole.
    const std::string last = readClipboard();
    const size_t length = (kPlacements - 1) % 7 + 1;
    EXPECT_TRUE(last == std::string(length, 'h') || last == std::string(length, 'w')) << last;
  });
}

// Two doors type into one text field at once, each by text records: every paste pastes its own
// door's text, so the field ends with each text exactly once.
TEST_F(ClipboardTest, TwoDoorsPastingAtOnceEachPasteTheirOwnText) {
  test::ChildProcess field;
  ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
  SharedInputDevice pc(*device);
  InputInjection handheld(pc, clipboard, std::chrono::milliseconds(0));
  InputInjection web(pc, clipboard, std::chrono::milliseconds(0));
  constexpr size_t kTexts = 12;
  withEventLoop([&] {
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    auto type = [&](InputInjection& door, char16_t unit) {
      for (size_t i = 0; i < kTexts; ++i) {
        test::MemoryReader reader(utf16(std::u16string(1, unit)));
        EXPECT_EQ(door.text(record(kText, 2), reader), ReadStatus::kOk);
      }
    };
    std::thread first(type, std::ref(handheld), u'a');
    std::thread second(type, std::ref(web), u'b');
    first.join();
    second.join();
    std::string text;
    while (text.size() < 2 * kTexts) {
      std::optional<std::string> line = field.readLine(5000);
      if (!line) break;
      text = line->substr(5);
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), 'a'), static_cast<long>(kTexts)) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), 'b'), static_cast<long>(kTexts)) << text;
  });
}

TEST_F(ClipboardTest, BodiesOfAnyLengthKeepTheConnectionInStep) {
  withEventLoop([&] {
    // The largest body: 16383 units and one byte left over; a LF every 100 units.
    std::u16string units(16383, u'x');
    for (size_t i = 99; i < units.size(); i += 100) units[i] = u'\n';
    std::vector<uint8_t> body = utf16(units);
    body.push_back(0x41);
    sendText(32767, body);
    std::string expected(units.begin(), units.end());
    EXPECT_EQ(readClipboard(), expected);

    // An odd length: the whole units, the last byte dropped.
    std::vector<uint8_t> odd = utf16(u"abc");
    odd.push_back(0x64);
    sendText(7, odd);
    EXPECT_EQ(readClipboard(), "abc");

    // A negative length: no body is read and the clipboard stays.
    sendText(-6, {});
    EXPECT_EQ(readClipboard(), "abc");
  });
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!tw::test::onPath("Xvfb")) {
    std::fprintf(stderr, "Xvfb is not installed: skipped\n");
    return 77;
  }
  tw::test::XServer server;
  if (!server.start()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // The display's server keys off: Ctrl+Alt+F1..F12 would otherwise be taken by the X server as
  // a console switch and never reach a window, refused or not.
  const std::string noServerKeys =
      "setxkbmap -display " + server.display() + " -option srvrkeys:none";
  if (std::system(noServerKeys.c_str()) != 0) {
    std::fprintf(stderr, "setxkbmap failed\n");
    return 1;
  }
  // Qt processes of the test: this display, no session bus, a runtime folder of their own.
  char runtime[] = "/tmp/tw-x11-test-XXXXXX";
  if (::mkdtemp(runtime) == nullptr) return 1;
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime, 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QGuiApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::filesystem::remove_all(runtime);
  return result;
}
