#pragma once

#include <cstdint>
#include <span>

namespace tw {

// Windows key identities (virtual-key codes and set-1 scan codes) to Linux input key codes (the
// kernel's KEY_* numbers, which X11 and Wayland take over as keycode + 8). The client speaks
// Windows; the desktop listens in Linux codes; these tables are the one place where the two meet.

inline constexpr uint32_t kKeyEventExtendedKey = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;        // KEYEVENTF_KEYUP
inline constexpr uint32_t kKeyEventUnicode = 0x0004;      // KEYEVENTF_UNICODE
inline constexpr uint32_t kKeyEventScanCode = 0x0008;     // KEYEVENTF_SCANCODE

// One entry of a table: a Windows code, whether KEYEVENTF_EXTENDEDKEY (or the E0 prefix) was
// set, and the Linux key code it stands for.
struct KeyMapping {
  uint16_t windowsCode;
  bool extended;
  uint16_t linuxCode;
};

// The Linux key code of a virtual key, 0 when the key has none. Where Windows tells the
// navigation block from the numeric keypad by KEYEVENTF_EXTENDEDKEY (Insert, Delete, Home, End,
// Page Up, Page Down, the arrows, Enter) the flag picks the key; the generic VK_SHIFT, VK_CONTROL
// and VK_MENU are the left keys (Ctrl and Alt the right ones when extended, as on Windows).
uint16_t linuxKeyFromVirtualKey(uint16_t virtualKey, bool extended);

// The Linux key code of a set-1 scan code, 0 when the code has none. `extended` is the E0
// prefix; a scan code whose high byte is 0xE0 carries the prefix itself.
uint16_t linuxKeyFromScanCode(uint16_t scanCode, bool extended);

// Every entry each table holds, for tests and tools. A virtual key that does not depend on
// KEYEVENTF_EXTENDEDKEY appears once, with `extended` false.
std::span<const KeyMapping> virtualKeyTable();
std::span<const KeyMapping> scanCodeTable();

}  // namespace tw
