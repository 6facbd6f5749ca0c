#pragma once

#include <memory>

#include "platform/input_device.h"

struct _XDisplay;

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
  // Characters are typed by a spare keycode (one with no symbols in the map), mapped to the
  // character's keysym while its key is down and cleared again when it is released.
  bool typesCharacters() const override { return spareKeycode_ != 0; }
  // The XKB "Num Lock" indicator.
  bool numLockOn() override;

  const char* displayName() const;

 private:
  explicit XTestDevice(_XDisplay* display);
  int character(char32_t value, bool release);

  _XDisplay* display_;
  unsigned spareKeycode_ = 0;
  unsigned long mappedKeysym_ = 0;  // NoSymbol while the spare keycode is free
  WheelNotches notches_;
};

}  // namespace tw
