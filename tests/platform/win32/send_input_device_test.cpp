#include "platform/win32/send_input_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

#include "core/key_codes.h"
#include "helpers/fakes.h"
#include "helpers/input_fakes.h"
#include "link/input_injection.h"
#include "link/key_translation.h"
#include "platform/win32/virtual_keys.h"
#include "wire/wire_records.h"

namespace tw {
namespace {

// The records SendInput was given, one call after another; a refusal answers with `refuseWith`.
struct SentRecords {
  std::vector<std::vector<INPUT>> calls;
  DWORD refuseWith = 0;
  SendInputDevice::Sender sender() {
    return [this](std::span<INPUT> records) -> UINT {
      calls.emplace_back(records.begin(), records.end());
      if (refuseWith == 0) return static_cast<UINT>(records.size());
      ::SetLastError(refuseWith);
      return 0;
    };
  }
};

struct Mouse {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD flags;
};
struct Keyboard {
  WORD virtualKey;
  WORD scanCode;
  DWORD flags;
};

void expectMouse(const INPUT& record, const Mouse& expected) {
  ASSERT_EQ(record.type, static_cast<DWORD>(INPUT_MOUSE));
  EXPECT_EQ(record.mi.dx, expected.dx);
  EXPECT_EQ(record.mi.dy, expected.dy);
  EXPECT_EQ(record.mi.mouseData, expected.mouseData);
  EXPECT_EQ(record.mi.dwFlags, expected.flags);
  EXPECT_EQ(record.mi.time, 0u);
  EXPECT_EQ(record.mi.dwExtraInfo, 0u);
}

void expectKeyboard(const INPUT& record, const Keyboard& expected) {
  ASSERT_EQ(record.type, static_cast<DWORD>(INPUT_KEYBOARD));
  EXPECT_EQ(record.ki.wVk, expected.virtualKey);
  EXPECT_EQ(record.ki.wScan, expected.scanCode);
  EXPECT_EQ(record.ki.dwFlags, expected.flags);
  EXPECT_EQ(record.ki.time, 0u);
  EXPECT_EQ(record.ki.dwExtraInfo, 0u);
}

InputEvent pointer(int32_t dx, int32_t dy, int32_t wheel, uint8_t down, uint8_t up) {
  InputEvent event;
  event.kind = InputEvent::Kind::kPointer;
  event.dx = dx;
  event.dy = dy;
  event.wheel = wheel;
  event.buttonsDown = down;
  event.buttonsUp = up;
  return event;
}
InputEvent key(uint16_t code, bool release) {
  InputEvent event;
  event.kind = InputEvent::Kind::kKey;
  event.keyCode = code;
  event.release = release;
  return event;
}
InputEvent character(char32_t value, bool release) {
  InputEvent event;
  event.kind = InputEvent::Kind::kCharacter;
  event.character = value;
  event.release = release;
  return event;
}

TEST(SendInputDevice, PointerEventIsOneRelativeMouseRecord) {
  const struct {
    InputEvent event;
    Mouse expected;
  } cases[] = {
      {pointer(5, -3, 0, 0, 0), {5, -3, 0, 0x0001}},
      {pointer(0, 0, 0, kLeftButton, 0), {0, 0, 0, 0x0003}},
      {pointer(0, 0, 0, 0, kLeftButton), {0, 0, 0, 0x0005}},
      {pointer(0, 0, 0, kLeftButton | kRightButton, 0), {0, 0, 0, 0x000B}},
      {pointer(0, 0, 0, kMiddleButton, kRightButton), {0, 0, 0, 0x0031}},
      {pointer(0, 0, 0, 0, kMiddleButton), {0, 0, 0, 0x0041}},
      // The wheel's delta as it comes (no whole notches needed), with its sign.
      {pointer(0, 0, -120, 0, 0), {0, 0, static_cast<DWORD>(-120), 0x0801}},
      {pointer(2, 1, 30, kRightButton, 0), {2, 1, 30, 0x0809}},
  };
  for (const auto& c : cases) {
    SentRecords sent;
    SendInputDevice device(sent.sender());
    EXPECT_EQ(device.inject(c.event), 0);
    ASSERT_EQ(sent.calls.size(), 1u);
    ASSERT_EQ(sent.calls[0].size(), 1u);
    expectMouse(sent.calls[0][0], c.expected);
  }
}

TEST(SendInputDevice, KeyEventCarriesVirtualKeyScanCodeAndFlags) {
  const struct {
    uint16_t code;
    bool release;
    Keyboard expected;
  } cases[] = {
      {kKeyA, false, {0x41, 0x1E, 0x0000}},
      {kKeyA, true, {0x41, 0x1E, 0x0002}},
      {kKeyLeftCtrl, false, {0xA2, 0x1D, 0x0000}},
      {kKeyRightCtrl, true, {0xA3, 0x1D, 0x0003}},
      {kKeyKpEnter, false, {0x0D, 0x1C, 0x0001}},
      {kKeyEnter, false, {0x0D, 0x1C, 0x0000}},
      {kKeyDelete, false, {0x2E, 0x53, 0x0001}},
      // The keypad without Num Lock, as a key record leaves it.
      {kKeyKpDot, false, {0x2E, 0x53, 0x0000}},
      {kKeyNumLock, false, {0x90, 0x45, 0x0001}},
      // No virtual key of its own: by scan code, for the layout to name.
      {kKeyRo, false, {0x00, 0x73, 0x0008}},
      {kKeyYen, true, {0x00, 0x7D, 0x000A}},
  };
  for (const auto& c : cases) {
    SentRecords sent;
    SendInputDevice device(sent.sender());
    EXPECT_EQ(device.inject(key(c.code, c.release)), 0) << c.code;
    ASSERT_EQ(sent.calls.size(), 1u);
    ASSERT_EQ(sent.calls[0].size(), 1u);
    expectKeyboard(sent.calls[0][0], c.expected);
  }
}

TEST(SendInputDevice, KeysWindowsHasNoneOfAreRefusedUnsent) {
  for (uint16_t code :
       {kKeyPower, kKeySleep, kKeyWakeup, kKeySuspend, uint16_t{0}, uint16_t{700}}) {
    SentRecords sent;
    SendInputDevice device(sent.sender());
    EXPECT_EQ(device.inject(key(code, false)), EINVAL) << code;
    EXPECT_TRUE(sent.calls.empty()) << code;
  }
}

TEST(SendInputDevice, CharactersAreUnicodeRecordsOneCallEach) {
  const struct {
    char32_t value;
    bool release;
    std::vector<Keyboard> expected;
  } cases[] = {
      {U'a', false, {{0, 0x0061, 0x0004}}},
      {U'\u00E9', true, {{0, 0x00E9, 0x0006}}},
      {U'\u20AC', false, {{0, 0x20AC, 0x0004}}},
      {U'\r', false, {{0, 0x000D, 0x0004}}},
      // Beyond the first plane: both halves of the pair in one call.
      {U'\U0001F600', false, {{0, 0xD83D, 0x0004}, {0, 0xDE00, 0x0004}}},
      {U'\U0001F600', true, {{0, 0xD83D, 0x0006}, {0, 0xDE00, 0x0006}}},
  };
  for (const auto& c : cases) {
    SentRecords sent;
    SendInputDevice device(sent.sender());
    ASSERT_TRUE(device.typesCharacters());
    EXPECT_EQ(device.inject(character(c.value, c.release)), 0);
    ASSERT_EQ(sent.calls.size(), 1u);
    ASSERT_EQ(sent.calls[0].size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) expectKeyboard(sent.calls[0][i], c.expected[i]);
  }
  for (char32_t bad : {U'\0', char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    SentRecords sent;
    SendInputDevice device(sent.sender());
    EXPECT_EQ(device.inject(character(bad, false)), EINVAL);
    EXPECT_TRUE(sent.calls.empty());
  }
}

TEST(SendInputDevice, RefusalIsAnErrno) {
  const struct {
    DWORD error;
    int expected;
  } cases[] = {{ERROR_ACCESS_DENIED, EACCES}, {ERROR_INVALID_PARAMETER, EIO}};
  for (const auto& c : cases) {
    SentRecords sent;
    sent.refuseWith = c.error;
    SendInputDevice device(sent.sender());
    EXPECT_EQ(device.inject(pointer(1, 1, 0, 0, 0)), c.expected);
    EXPECT_EQ(device.inject(key(kKeyA, false)), c.expected);
    EXPECT_EQ(device.inject(character(U'x', false)), c.expected);
  }
}

// The link's own path over this device: a key record by virtual key gives the record the client
// named, a text record the paste chord after the clipboard's text.
TEST(SendInputDevice, LinkRecordsBecomeTheClientsRecords) {
  SentRecords sent;
  SendInputDevice device(sent.sender());
  test::RecordingClipboard clipboard;
  InputInjection injection(device, clipboard, std::chrono::milliseconds(0));
  ControlCommand press;
  press.type = kKey;
  press.args = {0x41, 0x1E, 0x0000, 0};
  injection.key(press);
  ControlCommand release = press;
  release.args[2] = 0x0002;
  injection.key(release);
  ControlCommand unicode = press;
  unicode.args = {0, 0x00FC, 0x0004, 0};
  injection.key(unicode);
  std::vector<Keyboard> keys;
  for (const auto& call : sent.calls)
    for (const INPUT& record : call)
      keys.push_back({record.ki.wVk, record.ki.wScan, record.ki.dwFlags});
  // Without the Num Lock key that the link sends first where Num Lock is on.
  std::vector<Keyboard> clientKeys;
  for (const Keyboard& k : keys)
    if (k.virtualKey != 0x90) clientKeys.push_back(k);
  ASSERT_EQ(clientKeys.size(), 3u);
  EXPECT_EQ(clientKeys[0].virtualKey, 0x41);
  EXPECT_EQ(clientKeys[0].scanCode, 0x1E);
  EXPECT_EQ(clientKeys[0].flags, 0u);
  EXPECT_EQ(clientKeys[1].flags, 0x0002u);
  EXPECT_EQ(clientKeys[2].virtualKey, 0);
  EXPECT_EQ(clientKeys[2].scanCode, 0x00FC);
  EXPECT_EQ(clientKeys[2].flags, 0x0004u);

  sent.calls.clear();
  ControlCommand text;
  text.type = kText;
  text.args = {6, 0, 0, 0};
  test::MemoryReader body({'a', 0, '\n', 0, 'b', 0});
  EXPECT_EQ(injection.text(text, body), ReadStatus::kOk);
  ASSERT_EQ(clipboard.texts.size(), 1u);
  EXPECT_EQ(clipboard.texts[0], u"a\r\nb");
  const Keyboard chord[] = {
      {0xA2, 0x1D, 0x0000}, {0x56, 0x2F, 0x0000}, {0x56, 0x2F, 0x0002}, {0xA2, 0x1D, 0x0002}};
  ASSERT_EQ(sent.calls.size(), 4u);
  for (size_t i = 0; i < 4; ++i) expectKeyboard(sent.calls[i][0], chord[i]);
}

// Every entry of the table is the key the link's tables make of its virtual key and of its
// scan code, so that a key record's key comes out as the client named it.
TEST(WindowsKeyTable, AgreesWithTheLinksTranslation) {
  std::set<uint16_t> seen;
  for (const WindowsKeyMapping& entry : windowsKeyTable()) {
    SCOPED_TRACE(entry.keyCode);
    EXPECT_TRUE(seen.insert(entry.keyCode).second) << "listed twice";
    EXPECT_TRUE(entry.key.virtualKey != 0 || entry.key.scanCode != 0);
    if (entry.key.virtualKey != 0) {
      EXPECT_EQ(linuxKeyFromVirtualKey(entry.key.virtualKey, entry.key.extended), entry.keyCode);
    }
    // Windows reports Pause with Num Lock's plain scan code: the virtual key decides.
    if (entry.key.scanCode != 0 && entry.keyCode != kKeyPause) {
      EXPECT_EQ(linuxKeyFromScanCode(entry.key.scanCode, entry.key.extended), entry.keyCode);
    }
  }
}

TEST(WindowsKeyTable, EveryKeyAClientCanNameHasOneButThePowerKeys) {
  const std::set<uint16_t> power = {kKeyPower, kKeySleep, kKeyWakeup, kKeySuspend};
  for (auto table : {virtualKeyTable(), scanCodeTable()})
    for (const KeyMapping& entry : table)
      EXPECT_EQ(windowsKeyFor(entry.linuxCode).has_value(), power.count(entry.linuxCode) == 0)
          << entry.linuxCode;
}

// A few entries written out as numbers (the kernel's key numbers and Windows' codes).
TEST(WindowsKeyTable, SpotValues) {
  const struct {
    uint16_t keyCode;
    WindowsKey key;
  } cases[] = {
      {30, {0x41, 0x1E, false}},  {28, {0x0D, 0x1C, false}},  {96, {0x0D, 0x1C, true}},
      {71, {0x24, 0x47, false}},  {102, {0x24, 0x47, true}},  {100, {0xA5, 0x38, true}},
      {69, {0x90, 0x45, true}},   {119, {0x13, 0x45, false}}, {99, {0x2C, 0x37, true}},
      {125, {0x5B, 0x5B, true}},  {115, {0xAF, 0x30, true}},  {11, {0x30, 0x0B, false}},
      {194, {0x87, 0x76, false}}, {86, {0xE2, 0x56, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsKeyFor(c.keyCode), c.key) << c.keyCode;
}

}  // namespace
}  // namespace tw
