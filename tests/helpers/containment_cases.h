#pragma once

// The chords a client may and may not make, as Key records, with the key presses that reach the
// desktop. One table for every layer that checks it: the injection with a recording device, the
// uinput device's events, and a real X display through XTest.

#include "core/key_codes.h"

#include <cstdint>
#include <vector>

#include "link/key_translation.h"

namespace tw::test {

// One Key record: virtual key, scan code, flags.
struct KeyRecord {
  uint16_t virtualKey;
  uint16_t scanCode;
  uint32_t flags;
};

struct ContainmentCase {
  const char* what;
  std::vector<KeyRecord> records;
  std::vector<uint16_t> pressesSeen;  // Linux key codes, in order
};

namespace keys {
constexpr uint32_t kUp = kKeyEventKeyUp;
constexpr uint32_t kScan = kKeyEventScanCode;
constexpr uint32_t kExt = kKeyEventExtendedKey;
// By virtual key.
constexpr KeyRecord vk(uint16_t virtualKey, uint32_t flags = 0) {
  return {virtualKey, 0, flags};
}
// By scan code.
constexpr KeyRecord sc(uint16_t scanCode, uint32_t flags = 0) {
  return {0, scanCode, kScan | flags};
}
}  // namespace keys

inline std::vector<ContainmentCase> containmentCases() {
  using namespace keys;
  return {
      {"Alt+PrintScreen by generic virtual keys",
       {vk(0x12), vk(0x2C), vk(0x2C, kUp), vk(0x12, kUp)},
       {kKeyLeftAlt}},
      {"right Alt+SysRq by scan codes",
       {sc(0x38, kExt), sc(0x54), sc(0x54, kUp), sc(0x38, kExt | kUp)},
       {kKeyRightAlt}},
      {"PrintScreen held, then Alt",
       {vk(0x2C), vk(0xA4), vk(0xA4, kUp), vk(0x2C, kUp)},
       {kKeySysRq}},
      {"plain PrintScreen", {vk(0x2C), vk(0x2C, kUp)}, {kKeySysRq}},
      {"Ctrl+Alt+F1 by generic virtual keys",
       {vk(0x11), vk(0x12), vk(0x70), vk(0x70, kUp), vk(0x12, kUp), vk(0x11, kUp)},
       {kKeyLeftCtrl, kKeyLeftAlt}},
      {"right Ctrl+left Alt+F12 by left and right virtual keys",
       {vk(0xA3), vk(0xA4), vk(0x7B), vk(0x7B, kUp), vk(0xA4, kUp), vk(0xA3, kUp)},
       {kKeyRightCtrl, kKeyLeftAlt}},
      {"Ctrl+Alt+Delete by scan codes",
       {sc(0x1D), sc(0x38), sc(0x53, kExt), sc(0x53, kExt | kUp), sc(0x38, kUp), sc(0x1D, kUp)},
       {kKeyLeftCtrl, kKeyLeftAlt}},
      {"Ctrl+Alt+Delete by a virtual key without its extended flag (keypad Delete)",
       {vk(0x11), vk(0x12), vk(0x2E), vk(0x2E, kUp), vk(0x12, kUp), vk(0x11, kUp)},
       {kKeyLeftCtrl, kKeyLeftAlt}},
      {"Ctrl+Alt+Backspace",
       {vk(0x12), vk(0x11), vk(0x08), vk(0x08, kUp), vk(0x11, kUp), vk(0x12, kUp)},
       {kKeyLeftAlt, kKeyLeftCtrl}},
      {"F2 held, then Ctrl and Alt",
       {vk(0x71), vk(0x11), vk(0x12), vk(0x12, kUp), vk(0x11, kUp), vk(0x71, kUp)},
       {kKeyF2, kKeyLeftCtrl}},
      {"power, sleep and wake-up keys",
       {vk(0x5F), vk(0x5F, kUp), sc(0x5E, kExt), sc(0x5E, kExt | kUp), sc(0x5F, kExt),
        sc(0x5F, kExt | kUp), sc(0x63, kExt), sc(0x63, kExt | kUp)},
       {}},
      {"plain F3", {vk(0x72), vk(0x72, kUp)}, {kKeyF3}},
      {"Alt+F4 without Ctrl",
       {vk(0x12), vk(0x73), vk(0x73, kUp), vk(0x12, kUp)},
       {kKeyLeftAlt, kKeyF4}},
      {"Ctrl+C", {vk(0x11), vk(0x43), vk(0x43, kUp), vk(0x11, kUp)}, {kKeyLeftCtrl, kKeyC}},
      {"Ctrl+Alt+T",
       {vk(0x11), vk(0x12), vk(0x54), vk(0x54, kUp), vk(0x12, kUp), vk(0x11, kUp)},
       {kKeyLeftCtrl, kKeyLeftAlt, kKeyT}},
      {"Ctrl+Alt, Alt let go, then Delete",
       {vk(0x11), vk(0x12), vk(0x12, kUp), vk(0x2E, kExt), vk(0x2E, kExt | kUp), vk(0x11, kUp)},
       {kKeyLeftCtrl, kKeyLeftAlt, kKeyDelete}},
  };
}

}  // namespace tw::test
