#pragma once

#include <memory>

#include "platform/input_device.h"
#include "platform/uinput/uinput_events.h"

struct libevdev;
struct libevdev_uinput;

namespace tw {

// A virtual keyboard and mouse made through /dev/uinput. The kernel delivers its events to
// whatever reads input devices: X11, a Wayland compositor, the text console. The device lives as
// long as this object; a desktop picks a new device up only some 100 ms after it appears, so it
// is made once, at start-up, and kept.
class UinputDevice : public InputDevice {
 public:
  // Returns the device, or none with `error` set to the errno of the failing step.
  static std::unique_ptr<UinputDevice> open(int& error);
  ~UinputDevice() override;
  UinputDevice(const UinputDevice&) = delete;
  UinputDevice& operator=(const UinputDevice&) = delete;

  int inject(const InputEvent& event) override;
  bool typesCharacters() const override { return false; }
  // The desktop sets the LEDs of every keyboard it drives, this one included: the last LED_NUML
  // that the kernel handed back on the device's descriptor.
  bool numLockOn() override;

  const char* devicePath() const;

 private:
  UinputDevice(libevdev* device, libevdev_uinput* uinput, int fd)
      : device_(device), uinput_(uinput), fd_(fd) {}

  libevdev* device_;
  libevdev_uinput* uinput_;
  int fd_;
  UinputEventBuilder builder_;
  bool numLock_ = false;
};

}  // namespace tw
