#include "link/key_translation.h"

#include "core/key_codes.h"

#include <array>

namespace tw {
namespace {

// Virtual keys. A key listed with both `extended` values depends on KEYEVENTF_EXTENDEDKEY; a key
// listed once with `false` is the same key either way.
constexpr KeyMapping kVirtualKeys[] = {
    // Editing and whitespace.
    {0x08, false, kKeyBackspace},
    {0x09, false, kKeyTab},
    {0x0C, false, kKeyKp5},  // VK_CLEAR: the keypad's middle key without Num Lock
    {0x0D, false, kKeyEnter},
    {0x0D, true, kKeyKpEnter},
    {0x13, false, kKeyPause},
    {0x14, false, kKeyCapsLock},
    {0x1B, false, kKeyEsc},
    {0x1C, false, kKeyHenkan},    // VK_CONVERT
    {0x1D, false, kKeyMuhenkan},  // VK_NONCONVERT
    {0x20, false, kKeySpace},
    // Generic modifiers: the left keys; Ctrl and Alt extended are the right ones.
    {0x10, false, kKeyLeftShift},
    {0x11, false, kKeyLeftCtrl},
    {0x11, true, kKeyRightCtrl},
    {0x12, false, kKeyLeftAlt},
    {0x12, true, kKeyRightAlt},
    // Navigation block (extended) over the keypad (not extended).
    {0x21, false, kKeyKp9},
    {0x21, true, kKeyPageUp},
    {0x22, false, kKeyKp3},
    {0x22, true, kKeyPageDown},
    {0x23, false, kKeyKp1},
    {0x23, true, kKeyEnd},
    {0x24, false, kKeyKp7},
    {0x24, true, kKeyHome},
    {0x25, false, kKeyKp4},
    {0x25, true, kKeyLeft},
    {0x26, false, kKeyKp8},
    {0x26, true, kKeyUp},
    {0x27, false, kKeyKp6},
    {0x27, true, kKeyRight},
    {0x28, false, kKeyKp2},
    {0x28, true, kKeyDown},
    {0x2D, false, kKeyKp0},
    {0x2D, true, kKeyInsert},
    {0x2E, false, kKeyKpDot},
    {0x2E, true, kKeyDelete},
    {0x29, false, kKeySelect},
    {0x2A, false, kKeyPrint},
    {0x2C, false, kKeySysRq},  // VK_SNAPSHOT
    {0x2F, false, kKeyHelp},
    // Digits and letters.
    {0x30, false, kKey0},
    {0x31, false, kKey1},
    {0x32, false, kKey2},
    {0x33, false, kKey3},
    {0x34, false, kKey4},
    {0x35, false, kKey5},
    {0x36, false, kKey6},
    {0x37, false, kKey7},
    {0x38, false, kKey8},
    {0x39, false, kKey9},
    {0x41, false, kKeyA},
    {0x42, false, kKeyB},
    {0x43, false, kKeyC},
    {0x44, false, kKeyD},
    {0x45, false, kKeyE},
    {0x46, false, kKeyF},
    {0x47, false, kKeyG},
    {0x48, false, kKeyH},
    {0x49, false, kKeyI},
    {0x4A, false, kKeyJ},
    {0x4B, false, kKeyK},
    {0x4C, false, kKeyL},
    {0x4D, false, kKeyM},
    {0x4E, false, kKeyN},
    {0x4F, false, kKeyO},
    {0x50, false, kKeyP},
    {0x51, false, kKeyQ},
    {0x52, false, kKeyR},
    {0x53, false, kKeyS},
    {0x54, false, kKeyT},
    {0x55, false, kKeyU},
    {0x56, false, kKeyV},
    {0x57, false, kKeyW},
    {0x58, false, kKeyX},
    {0x59, false, kKeyY},
    {0x5A, false, kKeyZ},
    // Windows keys, the menu key, sleep.
    {0x5B, false, kKeyLeftMeta},
    {0x5C, false, kKeyRightMeta},
    {0x5D, false, kKeyCompose},
    {0x5F, false, kKeySleep},
    // Numeric keypad. The digits and the decimal point are typed by the top row: a key record
    // switches Num Lock off before its key, and without Num Lock the keypad's digits are
    // Insert, End, the arrows and Delete, where the client means the digit whatever Num Lock says.
    {0x60, false, kKey0},
    {0x61, false, kKey1},
    {0x62, false, kKey2},
    {0x63, false, kKey3},
    {0x64, false, kKey4},
    {0x65, false, kKey5},
    {0x66, false, kKey6},
    {0x67, false, kKey7},
    {0x68, false, kKey8},
    {0x69, false, kKey9},
    {0x6A, false, kKeyKpAsterisk},
    {0x6B, false, kKeyKpPlus},
    {0x6C, false, kKeyKpComma},  // VK_SEPARATOR
    {0x6D, false, kKeyKpMinus},
    {0x6E, false, kKeyDot},  // VK_DECIMAL, by the top row as the digits
    {0x6F, false, kKeyKpSlash},
    {0x90, false, kKeyNumLock},
    {0x91, false, kKeyScrollLock},
    // Function keys.
    {0x70, false, kKeyF1},
    {0x71, false, kKeyF2},
    {0x72, false, kKeyF3},
    {0x73, false, kKeyF4},
    {0x74, false, kKeyF5},
    {0x75, false, kKeyF6},
    {0x76, false, kKeyF7},
    {0x77, false, kKeyF8},
    {0x78, false, kKeyF9},
    {0x79, false, kKeyF10},
    {0x7A, false, kKeyF11},
    {0x7B, false, kKeyF12},
    {0x7C, false, kKeyF13},
    {0x7D, false, kKeyF14},
    {0x7E, false, kKeyF15},
    {0x7F, false, kKeyF16},
    {0x80, false, kKeyF17},
    {0x81, false, kKeyF18},
    {0x82, false, kKeyF19},
    {0x83, false, kKeyF20},
    {0x84, false, kKeyF21},
    {0x85, false, kKeyF22},
    {0x86, false, kKeyF23},
    {0x87, false, kKeyF24},
    // Left and right modifiers.
    {0xA0, false, kKeyLeftShift},
    {0xA1, false, kKeyRightShift},
    {0xA2, false, kKeyLeftCtrl},
    {0xA3, false, kKeyRightCtrl},
    {0xA4, false, kKeyLeftAlt},
    {0xA5, false, kKeyRightAlt},
    // Browser, volume, media and launch keys.
    {0xA6, false, kKeyBack},
    {0xA7, false, kKeyForward},
    {0xA8, false, kKeyRefresh},
    {0xA9, false, kKeyStop},
    {0xAA, false, kKeySearch},
    {0xAB, false, kKeyBookmarks},
    {0xAC, false, kKeyHomePage},
    {0xAD, false, kKeyMute},
    {0xAE, false, kKeyVolumeDown},
    {0xAF, false, kKeyVolumeUp},
    {0xB0, false, kKeyNextSong},
    {0xB1, false, kKeyPreviousSong},
    {0xB2, false, kKeyStopCd},
    {0xB3, false, kKeyPlayPause},
    {0xB4, false, kKeyMail},
    {0xB5, false, kKeyMedia},
    {0xB6, false, kKeyComputer},
    {0xB7, false, kKeyCalc},
    // Punctuation by its position on the US layout.
    {0xBA, false, kKeySemicolon},
    {0xBB, false, kKeyEqual},
    {0xBC, false, kKeyComma},
    {0xBD, false, kKeyMinus},
    {0xBE, false, kKeyDot},
    {0xBF, false, kKeySlash},
    {0xC0, false, kKeyGrave},
    {0xDB, false, kKeyLeftBrace},
    {0xDC, false, kKeyBackslash},
    {0xDD, false, kKeyRightBrace},
    {0xDE, false, kKeyApostrophe},
    {0xE2, false, kKey102nd},
};

// Set-1 scan codes. The codes of the main block up to F12 are the Linux key codes themselves
// (the kernel numbered its keys after them), so they are generated below; what follows here is
// the rest: Alt+SysRq, the Japanese keys, F13-F24 and every E0-prefixed code.
constexpr KeyMapping kScanCodesBeyondMainBlock[] = {
    {0x54, false, kKeySysRq},
    {0x56, false, kKey102nd},
    {0x57, false, kKeyF11},
    {0x58, false, kKeyF12},
    {0x64, false, kKeyF13},
    {0x65, false, kKeyF14},
    {0x66, false, kKeyF15},
    {0x67, false, kKeyF16},
    {0x68, false, kKeyF17},
    {0x69, false, kKeyF18},
    {0x6A, false, kKeyF19},
    {0x6B, false, kKeyF20},
    {0x6C, false, kKeyF21},
    {0x6D, false, kKeyF22},
    {0x6E, false, kKeyF23},
    {0x76, false, kKeyF24},
    {0x70, false, kKeyKatakanaHiragana},
    {0x73, false, kKeyRo},
    {0x79, false, kKeyHenkan},
    {0x7B, false, kKeyMuhenkan},
    {0x7D, false, kKeyYen},
    {0x10, true, kKeyPreviousSong},
    {0x19, true, kKeyNextSong},
    {0x1C, true, kKeyKpEnter},
    {0x1D, true, kKeyRightCtrl},
    {0x20, true, kKeyMute},
    {0x21, true, kKeyCalc},
    {0x22, true, kKeyPlayPause},
    {0x24, true, kKeyStopCd},
    {0x2E, true, kKeyVolumeDown},
    {0x30, true, kKeyVolumeUp},
    {0x32, true, kKeyHomePage},
    {0x35, true, kKeyKpSlash},
    {0x37, true, kKeySysRq},
    {0x38, true, kKeyRightAlt},
    {0x45, true, kKeyNumLock},
    {0x46, true, kKeyPause},  // Ctrl+Break
    {0x47, true, kKeyHome},
    {0x48, true, kKeyUp},
    {0x49, true, kKeyPageUp},
    {0x4B, true, kKeyLeft},
    {0x4D, true, kKeyRight},
    {0x4F, true, kKeyEnd},
    {0x50, true, kKeyDown},
    {0x51, true, kKeyPageDown},
    {0x52, true, kKeyInsert},
    {0x53, true, kKeyDelete},
    {0x5B, true, kKeyLeftMeta},
    {0x5C, true, kKeyRightMeta},
    {0x5D, true, kKeyCompose},
    {0x5E, true, kKeyPower},
    {0x5F, true, kKeySleep},
    {0x63, true, kKeyWakeup},
    {0x65, true, kKeySearch},
    {0x66, true, kKeyBookmarks},
    {0x67, true, kKeyRefresh},
    {0x68, true, kKeyStop},
    {0x69, true, kKeyForward},
    {0x6A, true, kKeyBack},
    {0x6B, true, kKeyComputer},
    {0x6C, true, kKeyMail},
    {0x6D, true, kKeyMedia},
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
