#include "link/key_translation.h"

#include <linux/input-event-codes.h>

#include <array>

namespace tw {
namespace {

// Virtual keys. A key listed with both `extended` values depends on KEYEVENTF_EXTENDEDKEY; a key
// listed once with `false` is the same key either way.
constexpr KeyMapping kVirtualKeys[] = {
    // Editing and whitespace.
    {0x08, false, KEY_BACKSPACE},
    {0x09, false, KEY_TAB},
    {0x0C, false, KEY_KP5},  // VK_CLEAR: the keypad's middle key without Num Lock
    {0x0D, false, KEY_ENTER},
    {0x0D, true, KEY_KPENTER},
    {0x13, false, KEY_PAUSE},
    {0x14, false, KEY_CAPSLOCK},
    {0x1B, false, KEY_ESC},
    {0x1C, false, KEY_HENKAN},    // VK_CONVERT
    {0x1D, false, KEY_MUHENKAN},  // VK_NONCONVERT
    {0x20, false, KEY_SPACE},
    // Generic modifiers: the left keys; Ctrl and Alt extended are the right ones.
    {0x10, false, KEY_LEFTSHIFT},
    {0x11, false, KEY_LEFTCTRL},
    {0x11, true, KEY_RIGHTCTRL},
    {0x12, false, KEY_LEFTALT},
    {0x12, true, KEY_RIGHTALT},
    // Navigation block (extended) over the keypad (not extended).
    {0x21, false, KEY_KP9},
    {0x21, true, KEY_PAGEUP},
    {0x22, false, KEY_KP3},
    {0x22, true, KEY_PAGEDOWN},
    {0x23, false, KEY_KP1},
    {0x23, true, KEY_END},
    {0x24, false, KEY_KP7},
    {0x24, true, KEY_HOME},
    {0x25, false, KEY_KP4},
    {0x25, true, KEY_LEFT},
    {0x26, false, KEY_KP8},
    {0x26, true, KEY_UP},
    {0x27, false, KEY_KP6},
    {0x27, true, KEY_RIGHT},
    {0x28, false, KEY_KP2},
    {0x28, true, KEY_DOWN},
    {0x2D, false, KEY_KP0},
    {0x2D, true, KEY_INSERT},
    {0x2E, false, KEY_KPDOT},
    {0x2E, true, KEY_DELETE},
    {0x29, false, KEY_SELECT},
    {0x2A, false, KEY_PRINT},
    {0x2C, false, KEY_SYSRQ},  // VK_SNAPSHOT
    {0x2F, false, KEY_HELP},
    // Digits and letters.
    {0x30, false, KEY_0},
    {0x31, false, KEY_1},
    {0x32, false, KEY_2},
    {0x33, false, KEY_3},
    {0x34, false, KEY_4},
    {0x35, false, KEY_5},
    {0x36, false, KEY_6},
    {0x37, false, KEY_7},
    {0x38, false, KEY_8},
    {0x39, false, KEY_9},
    {0x41, false, KEY_A},
    {0x42, false, KEY_B},
    {0x43, false, KEY_C},
    {0x44, false, KEY_D},
    {0x45, false, KEY_E},
    {0x46, false, KEY_F},
    {0x47, false, KEY_G},
    {0x48, false, KEY_H},
    {0x49, false, KEY_I},
    {0x4A, false, KEY_J},
    {0x4B, false, KEY_K},
    {0x4C, false, KEY_L},
    {0x4D, false, KEY_M},
    {0x4E, false, KEY_N},
    {0x4F, false, KEY_O},
    {0x50, false, KEY_P},
    {0x51, false, KEY_Q},
    {0x52, false, KEY_R},
    {0x53, false, KEY_S},
    {0x54, false, KEY_T},
    {0x55, false, KEY_U},
    {0x56, false, KEY_V},
    {0x57, false, KEY_W},
    {0x58, false, KEY_X},
    {0x59, false, KEY_Y},
    {0x5A, false, KEY_Z},
    // Windows keys, the menu key, sleep.
    {0x5B, false, KEY_LEFTMETA},
    {0x5C, false, KEY_RIGHTMETA},
    {0x5D, false, KEY_COMPOSE},
    {0x5F, false, KEY_SLEEP},
    // Numeric keypad. The digits and the decimal point are typed by the top row: a key record
    // switches Num Lock off before its key, and without Num Lock the keypad's digits are
    // Insert, End, the arrows and Delete, where the client means the digit whatever Num Lock says.
    {0x60, false, KEY_0},
    {0x61, false, KEY_1},
    {0x62, false, KEY_2},
    {0x63, false, KEY_3},
    {0x64, false, KEY_4},
    {0x65, false, KEY_5},
    {0x66, false, KEY_6},
    {0x67, false, KEY_7},
    {0x68, false, KEY_8},
    {0x69, false, KEY_9},
    {0x6A, false, KEY_KPASTERISK},
    {0x6B, false, KEY_KPPLUS},
    {0x6C, false, KEY_KPCOMMA},  // VK_SEPARATOR
    {0x6D, false, KEY_KPMINUS},
    {0x6E, false, KEY_DOT},  // VK_DECIMAL, by the top row as the digits
    {0x6F, false, KEY_KPSLASH},
    {0x90, false, KEY_NUMLOCK},
    {0x91, false, KEY_SCROLLLOCK},
    // Function keys.
    {0x70, false, KEY_F1},
    {0x71, false, KEY_F2},
    {0x72, false, KEY_F3},
    {0x73, false, KEY_F4},
    {0x74, false, KEY_F5},
    {0x75, false, KEY_F6},
    {0x76, false, KEY_F7},
    {0x77, false, KEY_F8},
    {0x78, false, KEY_F9},
    {0x79, false, KEY_F10},
    {0x7A, false, KEY_F11},
    {0x7B, false, KEY_F12},
    {0x7C, false, KEY_F13},
    {0x7D, false, KEY_F14},
    {0x7E, false, KEY_F15},
    {0x7F, false, KEY_F16},
    {0x80, false, KEY_F17},
    {0x81, false, KEY_F18},
    {0x82, false, KEY_F19},
    {0x83, false, KEY_F20},
    {0x84, false, KEY_F21},
    {0x85, false, KEY_F22},
    {0x86, false, KEY_F23},
    {0x87, false, KEY_F24},
    // Left and right modifiers.
    {0xA0, false, KEY_LEFTSHIFT},
    {0xA1, false, KEY_RIGHTSHIFT},
    {0xA2, false, KEY_LEFTCTRL},
    {0xA3, false, KEY_RIGHTCTRL},
    {0xA4, false, KEY_LEFTALT},
    {0xA5, false, KEY_RIGHTALT},
    // Browser, volume, media and launch keys.
    {0xA6, false, KEY_BACK},
    {0xA7, false, KEY_FORWARD},
    {0xA8, false, KEY_REFRESH},
    {0xA9, false, KEY_STOP},
    {0xAA, false, KEY_SEARCH},
    {0xAB, false, KEY_BOOKMARKS},
    {0xAC, false, KEY_HOMEPAGE},
    {0xAD, false, KEY_MUTE},
    {0xAE, false, KEY_VOLUMEDOWN},
    {0xAF, false, KEY_VOLUMEUP},
    {0xB0, false, KEY_NEXTSONG},
    {0xB1, false, KEY_PREVIOUSSONG},
    {0xB2, false, KEY_STOPCD},
    {0xB3, false, KEY_PLAYPAUSE},
    {0xB4, false, KEY_MAIL},
    {0xB5, false, KEY_MEDIA},
    {0xB6, false, KEY_COMPUTER},
    {0xB7, false, KEY_CALC},
    // Punctuation by its position on the US layout.
    {0xBA, false, KEY_SEMICOLON},
    {0xBB, false, KEY_EQUAL},
    {0xBC, false, KEY_COMMA},
    {0xBD, false, KEY_MINUS},
    {0xBE, false, KEY_DOT},
    {0xBF, false, KEY_SLASH},
    {0xC0, false, KEY_GRAVE},
    {0xDB, false, KEY_LEFTBRACE},
    {0xDC, false, KEY_BACKSLASH},
    {0xDD, false, KEY_RIGHTBRACE},
    {0xDE, false, KEY_APOSTROPHE},
    {0xE2, false, KEY_102ND},
};

// Set-1 scan codes. The codes of the main block up to F12 are the Linux key codes themselves
// (the kernel numbered its keys after them), so they are generated below; what follows here is
// the rest: Alt+SysRq, the Japanese keys, F13-F24 and every E0-prefixed code.
constexpr KeyMapping kScanCodesBeyondMainBlock[] = {
    {0x54, false, KEY_SYSRQ},
    {0x56, false, KEY_102ND},
    {0x57, false, KEY_F11},
    {0x58, false, KEY_F12},
    {0x64, false, KEY_F13},
    {0x65, false, KEY_F14},
    {0x66, false, KEY_F15},
    {0x67, false, KEY_F16},
    {0x68, false, KEY_F17},
    {0x69, false, KEY_F18},
    {0x6A, false, KEY_F19},
    {0x6B, false, KEY_F20},
    {0x6C, false, KEY_F21},
    {0x6D, false, KEY_F22},
    {0x6E, false, KEY_F23},
    {0x76, false, KEY_F24},
    {0x70, false, KEY_KATAKANAHIRAGANA},
    {0x73, false, KEY_RO},
    {0x79, false, KEY_HENKAN},
    {0x7B, false, KEY_MUHENKAN},
    {0x7D, false, KEY_YEN},
    {0x10, true, KEY_PREVIOUSSONG},
    {0x19, true, KEY_NEXTSONG},
    {0x1C, true, KEY_KPENTER},
    {0x1D, true, KEY_RIGHTCTRL},
    {0x20, true, KEY_MUTE},
    {0x21, true, KEY_CALC},
    {0x22, true, KEY_PLAYPAUSE},
    {0x24, true, KEY_STOPCD},
    {0x2E, true, KEY_VOLUMEDOWN},
    {0x30, true, KEY_VOLUMEUP},
    {0x32, true, KEY_HOMEPAGE},
    {0x35, true, KEY_KPSLASH},
    {0x37, true, KEY_SYSRQ},
    {0x38, true, KEY_RIGHTALT},
    {0x45, true, KEY_NUMLOCK},
    {0x46, true, KEY_PAUSE},  // Ctrl+Break
    {0x47, true, KEY_HOME},
    {0x48, true, KEY_UP},
    {0x49, true, KEY_PAGEUP},
    {0x4B, true, KEY_LEFT},
    {0x4D, true, KEY_RIGHT},
    {0x4F, true, KEY_END},
    {0x50, true, KEY_DOWN},
    {0x51, true, KEY_PAGEDOWN},
    {0x52, true, KEY_INSERT},
    {0x53, true, KEY_DELETE},
    {0x5B, true, KEY_LEFTMETA},
    {0x5C, true, KEY_RIGHTMETA},
    {0x5D, true, KEY_COMPOSE},
    {0x5E, true, KEY_POWER},
    {0x5F, true, KEY_SLEEP},
    {0x63, true, KEY_WAKEUP},
    {0x65, true, KEY_SEARCH},
    {0x66, true, KEY_BOOKMARKS},
    {0x67, true, KEY_REFRESH},
    {0x68, true, KEY_STOP},
    {0x69, true, KEY_FORWARD},
    {0x6A, true, KEY_BACK},
    {0x6B, true, KEY_COMPUTER},
    {0x6C, true, KEY_MAIL},
    {0x6D, true, KEY_MEDIA},
};

// Escape (0x01) to Keypad . (0x53): code n is Linux key n.
constexpr uint16_t kMainBlockFirst = 0x01;
constexpr uint16_t kMainBlockLast = 0x53;
constexpr size_t kMainBlockSize = kMainBlockLast - kMainBlockFirst + 1;

constexpr auto kScanCodes = [] {
  std::array<KeyMapping, kMainBlockSize + std::size(kScanCodesBeyondMainBlock)> table{};
  size_t i = 0;
  for (uint16_t code = kMainBlockFirst; code <= kMainBlockLast; ++code)
    table[i++] = {code, false, code};
  for (const KeyMapping& entry : kScanCodesBeyondMainBlock) table[i++] = entry;
  return table;
}();

uint16_t find(std::span<const KeyMapping> table, uint16_t code, bool extended) {
  for (const KeyMapping& entry : table)
    if (entry.windowsCode == code && entry.extended == extended) return entry.linuxCode;
  return 0;
}

}  // namespace

uint16_t linuxKeyFromVirtualKey(uint16_t virtualKey, bool extended) {
  if (uint16_t code = find(kVirtualKeys, virtualKey, extended); code != 0) return code;
  // A key that does not depend on the flag is listed once, unextended.
  return extended ? find(kVirtualKeys, virtualKey, false) : 0;
}

uint16_t linuxKeyFromScanCode(uint16_t scanCode, bool extended) {
  if ((scanCode >> 8) == 0xE0)
    extended = true;
  else if ((scanCode >> 8) != 0)
    return 0;
  return find(kScanCodes, static_cast<uint16_t>(scanCode & 0xFF), extended);
}

std::span<const KeyMapping> virtualKeyTable() {
  return kVirtualKeys;
}

std::span<const KeyMapping> scanCodeTable() {
  return kScanCodes;
}

}  // namespace tw
