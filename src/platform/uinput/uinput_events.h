#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/input_device.h"

namespace tw {

// One evdev event as the uinput device receives it.
struct EvdevEvent {
  uint16_t type;
  uint16_t code;
  int32_t value;
};

// Turns one InputEvent into the evdev events of one report: the changes, then one SYN_REPORT,
// so the desktop takes the whole record in at once. Kept apart from the device so that the events
// can be checked without /dev/uinput.
class UinputEventBuilder {
 public:
  // Motion x and y, three buttons, the two wheel axes and the report.
  static constexpr size_t kMaxEvents = 8;
  using Events = std::array<EvdevEvent, kMaxEvents>;

  // Fills `out` and returns how many events it holds; 0 for an event uinput cannot carry
  // (a character: no key mapping can be changed there).
  size_t build(const InputEvent& event, Events& out);

  // Whether the device offers key `code`: the whole keyboard range and the three buttons, but not
  // the keys that act on the machine's power (KEY_POWER, KEY_SLEEP, KEY_SUSPEND, KEY_WAKEUP),
  // which the kernel then never passes on from this device whatever is written to it.
  static bool advertisesKey(unsigned code);

 private:
  WheelNotches notches_;
};

}  // namespace tw
