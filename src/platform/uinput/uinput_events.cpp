#include "platform/uinput/uinput_events.h"

#include <linux/input-event-codes.h>

namespace tw {

bool UinputEventBuilder::advertisesKey(unsigned code) {
  switch (code) {
    case KEY_POWER:
    case KEY_SLEEP:
    case KEY_SUSPEND:
    case KEY_WAKEUP:
      return false;
    case BTN_LEFT:
    case BTN_RIGHT:
    case BTN_MIDDLE:
      return true;
    default:
      // The classic keys and the later additions beyond the button codes.
      return (code >= KEY_ESC && code < BTN_MISC) || (code >= KEY_OK && code < BTN_DPAD_UP) ||
             (code >= KEY_ALS_TOGGLE && code < BTN_TRIGGER_HAPPY);
  }
}

size_t UinputEventBuilder::build(const InputEvent& event, Events& out) {
  size_t n = 0;
  auto add = [&](uint16_t type, uint16_t code, int32_t value) { out[n++] = {type, code, value}; };
  switch (event.kind) {
    case InputEvent::Kind::kPointer: {
      if (event.dx != 0) add(EV_REL, REL_X, event.dx);
      if (event.dy != 0) add(EV_REL, REL_Y, event.dy);
      constexpr struct {
        uint8_t bit;
        uint16_t code;
      } kButtons[] = {
          {kLeftButton, BTN_LEFT}, {kMiddleButton, BTN_MIDDLE}, {kRightButton, BTN_RIGHT}};
      for (const auto& button : kButtons) {
        if ((event.buttonsDown & button.bit) != 0) add(EV_KEY, button.code, 1);
        if ((event.buttonsUp & button.bit) != 0) add(EV_KEY, button.code, 0);
      }
      if (event.wheel != 0) {
        // The high-resolution axis takes the delta as it is (120 per notch on both sides); the
        // classic axis counts whole notches, the remainder waiting for the next record.
        add(EV_REL, REL_WHEEL_HI_RES, event.wheel);
        if (int32_t whole = notches_.take(event.wheel); whole != 0) add(EV_REL, REL_WHEEL, whole);
      }
      break;
    }
    case InputEvent::Kind::kKey:
      add(EV_KEY, event.keyCode, event.release ? 0 : 1);
      break;
    case InputEvent::Kind::kCharacter:
      return 0;
  }
  add(EV_SYN, SYN_REPORT, 0);
  return n;
}

}  // namespace tw
