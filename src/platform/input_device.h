#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

namespace tw {

// Pointer buttons as bits of PointerEvent's masks.
enum PointerButton : uint8_t {
  kLeftButton = 1,
  kMiddleButton = 2,
  kRightButton = 4,
};

// Windows' wheel unit: one notch of a wheel. It is also the kernel's high-resolution unit.
inline constexpr int32_t kWheelDelta = 120;

// The modifiers the desktop has in effect, as it makes them of the keys of every keyboard: a key
// that the user's layout makes a Ctrl key (Caps Lock under "ctrl:nocaps") counts as Ctrl here.
struct ModifierState {
  bool control = false;
  bool alt = false;
};

// One synthetic input event: everything in it reaches the desktop as one unit, in one piece.
struct InputEvent {
  enum class Kind : uint8_t {
    kPointer,    // relative motion, then the button changes, then the wheel
    kKey,        // one Linux key code pressed or released
    kCharacter,  // one Unicode character typed by whatever key the backend can make produce it
  };
  Kind kind = Kind::kPointer;
  // kPointer. Motion is relative, so the desktop's pointer speed settings apply to it.
  int32_t dx = 0;
  int32_t dy = 0;
  uint8_t buttonsDown = 0;  // PointerButton bits
  uint8_t buttonsUp = 0;
  int32_t wheel = 0;  // in kWheelDelta units per notch; positive turns away from the user
  // kKey: the kernel's KEY_* number. kCharacter: a Unicode scalar value.
  uint16_t keyCode = 0;
  char32_t character = 0;
  bool release = false;  // kKey and kCharacter
};

// The desktop's input stream. One instance is created at start-up and used by the control server
// thread only. inject() is the one operation: one event in, the error code out.
class InputDevice {
 public:
  virtual ~InputDevice() = default;

  // Injects one event. Returns 0, or an errno value when the event was not injected.
  virtual int inject(const InputEvent& event) = 0;
  // Whether kCharacter events are understood.
  virtual bool typesCharacters() const = 0;
  // Whether Num Lock is on now, as the desktop shows it; false when it cannot be told.
  virtual bool numLockOn() = 0;
  // The desktop's modifiers in effect now, where the backend can read them (XTest through XKB);
  // nullopt where it cannot (a kernel input device knows nothing of the desktop's layout).
  virtual std::optional<ModifierState> modifiersInEffect() { return std::nullopt; }
  // Whether the service behind the device has gone for good (the X server of an XTest device
  // ended), so that every event fails from now on.
  virtual bool lost() const { return false; }
};

// Neither input service is reachable: every event fails with ENODEV.
class NoInputDevice : public InputDevice {
 public:
  int inject(const InputEvent&) override { return ENODEV; }
  bool typesCharacters() const override { return false; }
  bool numLockOn() override { return false; }
};

// Turns wheel deltas into whole notches; a remainder carries over to the next delta.
class WheelNotches {
 public:
  int32_t take(int32_t delta) {
    remainder_ += delta;
    int32_t notches = remainder_ / kWheelDelta;
    remainder_ -= notches * kWheelDelta;
    return notches;
  }

 private:
  int32_t remainder_ = 0;
};

// Which backends openInputDevice() may use, from TIDEWHISPER_INPUT: "auto" (also unset or
// empty), "uinput", "xtest" or "none". nullopt for any other value.
enum class InputBackend { kAuto, kUinput, kXTest, kNone };
std::optional<InputBackend> parseInputBackend(const char* text);

// Chooses the input backend, once, at start-up: the uinput device where /dev/uinput can be opened
// for writing (X11, Wayland and the text console alike), else XTest on the X display named by
// DISPLAY (X11, or XWayland), else none. TIDEWHISPER_INPUT narrows the choice to one backend or
// none (an unknown value counts as auto). Writes one debug line naming the choice, or saying why
// none could be used.
std::unique_ptr<InputDevice> openInputDevice();

}  // namespace tw
