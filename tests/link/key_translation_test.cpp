#include "link/key_translation.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

namespace tw {
namespace {

using Key = std::pair<uint16_t, bool>;  // Windows code, extended

// The kernel's key numbers, written out here as numbers so that the table under test is checked
// against the kernel's values rather than against the names it was written with.
const std::map<Key, uint16_t>& expectedVirtualKeys() {
  static const std::map<Key, uint16_t> table = [] {
    std::map<Key, uint16_t> t = {
        {{0x08, false}, 14},  {{0x09, false}, 15},  {{0x0C, false}, 76},  {{0x0D, false}, 28},
        {{0x0D, true}, 96},   {{0x10, false}, 42},  {{0x11, false}, 29},  {{0x11, true}, 97},
        {{0x12, false}, 56},  {{0x12, true}, 100},  {{0x13, false}, 119}, {{0x14, false}, 58},
        {{0x1B, false}, 1},   {{0x1C, false}, 92},  {{0x1D, false}, 94},  {{0x20, false}, 57},
        {{0x21, false}, 73},  {{0x21, true}, 104},  {{0x22, false}, 81},  {{0x22, true}, 109},
        {{0x23, false}, 79},  {{0x23, true}, 107},  {{0x24, false}, 71},  {{0x24, true}, 102},
        {{0x25, false}, 75},  {{0x25, true}, 105},  {{0x26, false}, 72},  {{0x26, true}, 103},
        {{0x27, false}, 77},  {{0x27, true}, 106},  {{0x28, false}, 80},  {{0x28, true}, 108},
        {{0x29, false}, 353}, {{0x2A, false}, 210}, {{0x2C, false}, 99},  {{0x2D, false}, 82},
        {{0x2D, true}, 110},  {{0x2E, false}, 83},  {{0x2E, true}, 111},  {{0x2F, false}, 138},
        {{0x5B, false}, 125}, {{0x5C, false}, 126}, {{0x5D, false}, 127}, {{0x5F, false}, 142},
        {{0x6A, false}, 55},  {{0x6B, false}, 78},  {{0x6C, false}, 121}, {{0x6D, false}, 74},
        {{0x6E, false}, 52},  {{0x6F, false}, 98},  {{0x90, false}, 69},  {{0x91, false}, 70},
        {{0xA0, false}, 42},  {{0xA1, false}, 54},  {{0xA2, false}, 29},  {{0xA3, false}, 97},
        {{0xA4, false}, 56},  {{0xA5, false}, 100}, {{0xA6, false}, 158}, {{0xA7, false}, 159},
        {{0xA8, false}, 173}, {{0xA9, false}, 128}, {{0xAA, false}, 217}, {{0xAB, false}, 156},
        {{0xAC, false}, 172}, {{0xAD, false}, 113}, {{0xAE, false}, 114}, {{0xAF, false}, 115},
        {{0xB0, false}, 163}, {{0xB1, false}, 165}, {{0xB2, false}, 166}, {{0xB3, false}, 164},
        {{0xB4, false}, 155}, {{0xB5, false}, 226}, {{0xB6, false}, 157}, {{0xB7, false}, 140},
        {{0xBA, false}, 39},  {{0xBB, false}, 13},  {{0xBC, false}, 51},  {{0xBD, false}, 12},
        {{0xBE, false}, 52},  {{0xBF, false}, 53},  {{0xC0, false}, 41},  {{0xDB, false}, 26},
        {{0xDC, false}, 43},  {{0xDD, false}, 27},  {{0xDE, false}, 40},  {{0xE2, false}, 86},
    };
    // Digits 0-9: the kernel numbers the top row 1..9 as 2..10 and 0 as 11.
    t[{0x30, false}] = 11;
    for (uint16_t d = 1; d <= 9; ++d) t[{static_cast<uint16_t>(0x30 + d), false}] = d + 1;
    // Letters A-Z by their place on the keyboard.
    const uint16_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                  49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    for (uint16_t i = 0; i < 26; ++i) t[{static_cast<uint16_t>(0x41 + i), false}] = letters[i];
    // VK_NUMPAD0-9 are the top row's digits too (the keypad's would move the caret with Num
    // Lock off); VK_DECIMAL (0x6E, above) is the top row's dot.
    t[{0x60, false}] = 11;
    for (uint16_t d = 1; d <= 9; ++d) t[{static_cast<uint16_t>(0x60 + d), false}] = d + 1;
    // F1-F10 are 59-68, F11 and F12 87 and 88, F13-F24 183-194.
    for (uint16_t i = 0; i < 10; ++i) t[{static_cast<uint16_t>(0x70 + i), false}] = 59 + i;
    t[{0x7A, false}] = 87;
    t[{0x7B, false}] = 88;
    for (uint16_t i = 0; i < 12; ++i) t[{static_cast<uint16_t>(0x7C + i), false}] = 183 + i;
    return t;
  }();
  return table;
}

// The kernel's set-1 keyboard numbering: the codes of the main block up to F12 are the key
// numbers themselves (Escape 1 ... Keypad . 83, then 102nd key 86, F11 87, F12 88); Alt+SysRq
// gives 0x54; the E0-prefixed codes are the second copies of keys and the multimedia keys.
const std::map<Key, uint16_t>& expectedScanCodes() {
  static const std::map<Key, uint16_t> table = [] {
    std::map<Key, uint16_t> t = {
        {{0x54, false}, 99},  {{0x56, false}, 86},  {{0x57, false}, 87}, {{0x58, false}, 88},
        {{0x70, false}, 93},  {{0x73, false}, 89},  {{0x79, false}, 92}, {{0x7B, false}, 94},
        {{0x7D, false}, 124}, {{0x76, false}, 194}, {{0x10, true}, 165}, {{0x19, true}, 163},
        {{0x1C, true}, 96},   {{0x1D, true}, 97},   {{0x20, true}, 113}, {{0x21, true}, 140},
        {{0x22, true}, 164},  {{0x24, true}, 166},  {{0x2E, true}, 114}, {{0x30, true}, 115},
        {{0x32, true}, 172},  {{0x35, true}, 98},   {{0x37, true}, 99},  {{0x38, true}, 100},
        {{0x45, true}, 69},   {{0x46, true}, 119},  {{0x47, true}, 102}, {{0x48, true}, 103},
        {{0x49, true}, 104},  {{0x4B, true}, 105},  {{0x4D, true}, 106}, {{0x4F, true}, 107},
        {{0x50, true}, 108},  {{0x51, true}, 109},  {{0x52, true}, 110}, {{0x53, true}, 111},
        {{0x5B, true}, 125},  {{0x5C, true}, 126},  {{0x5D, true}, 127}, {{0x5E, true}, 116},
        {{0x5F, true}, 142},  {{0x63, true}, 143},  {{0x65, true}, 217}, {{0x66, true}, 156},
        {{0x67, true}, 173},  {{0x68, true}, 128},  {{0x69, true}, 159}, {{0x6A, true}, 158},
        {{0x6B, true}, 157},  {{0x6C, true}, 155},  {{0x6D, true}, 226},
    };
    for (uint16_t code = 0x01; code <= 0x53; ++code) t[{code, false}] = code;
    for (uint16_t i = 0; i < 11; ++i) t[{static_cast<uint16_t>(0x64 + i), false}] = 183 + i;
    return t;
  }();
  return table;
}

void expectTableMatches(std::span<const KeyMapping> claimed,
                        const std::map<Key, uint16_t>& expected, const char* name) {
  std::set<Key> seen;
  for (const KeyMapping& entry : claimed) {
    Key key{entry.windowsCode, entry.extended};
    EXPECT_TRUE(seen.insert(key).second)
        << name << " lists 0x" << std::hex << entry.windowsCode << " twice";
    auto it = expected.find(key);
    if (it == expected.end()) {
      ADD_FAILURE() << name << " claims unexpected 0x" << std::hex << entry.windowsCode
                    << (entry.extended ? " extended" : "");
      continue;
    }
    EXPECT_EQ(entry.linuxCode, it->second)
        << name << " 0x" << std::hex << entry.windowsCode << (entry.extended ? " extended" : "");
  }
  for (const auto& [key, code] : expected)
    EXPECT_TRUE(seen.count(key) == 1)
        << name << " misses 0x" << std::hex << key.first << (key.second ? " extended" : "");
}

TEST(KeyTranslationTest, VirtualKeyTableHoldsEveryExpectedKey) {
  expectTableMatches(virtualKeyTable(), expectedVirtualKeys(), "virtual keys");
  // And the lookup gives what the table holds, whichever way the flag is set.
  for (const auto& [key, code] : expectedVirtualKeys()) {
    EXPECT_EQ(linuxKeyFromVirtualKey(key.first, key.second), code) << std::hex << key.first;
    if (!key.second && expectedVirtualKeys().count({key.first, true}) == 0) {
      EXPECT_EQ(linuxKeyFromVirtualKey(key.first, true), code)
          << "the flag changes nothing for 0x" << std::hex << key.first;
    }
  }
}

TEST(KeyTranslationTest, ScanCodeTableFollowsTheKernelsSetOneNumbering) {
  expectTableMatches(scanCodeTable(), expectedScanCodes(), "scan codes");
  for (const auto& [key, code] : expectedScanCodes()) {
    EXPECT_EQ(linuxKeyFromScanCode(key.first, key.second), code) << std::hex << key.first;
    if (key.second) {
      // The prefix may also come as the code's high byte.
      EXPECT_EQ(linuxKeyFromScanCode(static_cast<uint16_t>(0xE000 | key.first), false), code)
          << std::hex << key.first;
    }
  }
}

TEST(KeyTranslationTest, KeysWithoutATranslationGiveZero) {
  EXPECT_EQ(linuxKeyFromVirtualKey(0x00, false), 0);
  EXPECT_EQ(linuxKeyFromVirtualKey(0x07, false), 0);  // reserved
  EXPECT_EQ(linuxKeyFromVirtualKey(0xFF, true), 0);
  EXPECT_EQ(linuxKeyFromScanCode(0x00, false), 0);
  EXPECT_EQ(linuxKeyFromScanCode(0x2A, true), 0);     // the fake shift of the E0 sequences
  EXPECT_EQ(linuxKeyFromScanCode(0xE11D, false), 0);  // E1 prefix: Pause's first half
  EXPECT_EQ(linuxKeyFromScanCode(0x7F, false), 0);
}

}  // namespace
}  // namespace tw
