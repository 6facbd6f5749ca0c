#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tw {

// How Windows names one of our keys (core/key_codes.h) in a keyboard input record: its virtual
// key, its set-1 scan code, and whether it is an extended key (the E0 prefix,
// KEYEVENTF_EXTENDEDKEY). A key with virtual key 0 has none and goes by its scan code alone.
struct WindowsKey {
  uint16_t virtualKey = 0;
  uint16_t scanCode = 0;
  bool extended = false;
  bool operator==(const WindowsKey&) const = default;
};

struct WindowsKeyMapping {
  uint16_t keyCode;
  WindowsKey key;
};

// The Windows key of `keyCode`; nullopt where Windows has none.
std::optional<WindowsKey> windowsKeyFor(uint16_t keyCode);

// Every entry, for tests.
std::span<const WindowsKeyMapping> windowsKeyTable();

}  // namespace tw
