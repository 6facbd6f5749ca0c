#pragma once

#include <array>
#include <memory>

#include "platform/input_device.h"

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's name of Display

namespace tw {

// Input through the XTest extension of an X display (X11, or XWayland under a Wayland session):
// the X server takes the events as its own devices' input. X keycodes are the kernel's key codes
// plus 8 on every X server that reads evdev devices.
class XTestDevice : public InputDevice {
 public:
  // Opens `displayName` (none: DISPLAY). Returns none with `reason` set when the display cannot be
  // opened or has no XTest.
  static std::unique_ptr<XTestDevice> open(const char* displayName, const char*& reason);
  ~XTestDevice() override;
  XTestDevice(const XTestDevice&) = delete;
  XTestDevice& operator=(const XTestDevice&) = delete;

  int inject(const InputEvent& event) override;
  // Characters are typed by spare keycodes (ones with no symbols in the map), each mapped to a
  // character's keysym for the time being. Clients look a keycode up when they handle its event,
  // which can be after the next mapping change: so the spare codes take turns, a code keeps its
  // character until its turn comes again, and all are cleared when the device goes.
  bool typesCharacters() const override { return spareCount_ != 0; }
  // The XKB "Num Lock" indicator.
  bool numLockOn() override;
  // From the XKB state of the core keyboard: Control, and Mod1 for Alt.
  std::optional<ModifierState> modifiersInEffect() override;
  bool lost() const override { return lost_; }

  const char* displayName() const;

 private:
  explicit XTestDevice(_XDisplay* display);
  int character(char32_t value, bool release);

  static constexpr size_t kMaxSpares = 8;
  struct Spare {
    unsigned keycode = 0;
    unsigned long keysym = 0;  // NoSymbol while free
    bool down = false;
  };

  _XDisplay* display_;
  bool lost_ = false;  // the X server has gone; set by Xlib's I/O error path
  std::array<Spare, kMaxSpares> spares_{};
  size_t spareCount_ = 0;
  size_t nextSpare_ = 0;
  WheelNotches notches_;
};

}  // namespace tw
