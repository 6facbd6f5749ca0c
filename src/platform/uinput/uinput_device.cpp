/*
 * Makes a virtual keyboard and mouse through libevdev and feeds it the events that the builder
 * derives from each input record. open() declares the event codes before the device is created,
 * because the kernel drops events of undeclared ones. One descriptor serves both directions:
 * inject() writes key and motion events to it, numLockOn() reads LED changes back.
 */
#include "platform/uinput/uinput_device.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

std::unique_ptr<UinputDevice> UinputDevice::open(int& error) {
  // Reading is needed for the LED events; without O_NONBLOCK the read loop in numLockOn() would
  // hang once the queue is empty.
  int fd = ::open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  libevdev* device = libevdev_new();
  libevdev_set_name(device, "Tidewhisper remote input");
  libevdev_set_id_bustype(device, BUS_VIRTUAL);
  libevdev_enable_event_type(device, EV_REL);
  for (unsigned code : {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES})
    libevdev_enable_event_code(device, EV_REL, code, nullptr);
  libevdev_enable_event_type(device, EV_KEY);
  for (unsigned code = 0; code < KEY_CNT; ++code)
    if (UinputEventBuilder::advertisesKey(code))
      libevdev_enable_event_code(device, EV_KEY, code, nullptr);
  // The LEDs, so that the desktop tells this keyboard its Num Lock state.
  libevdev_enable_event_type(device, EV_LED);
  for (unsigned code : {LED_NUML, LED_CAPSL, LED_SCROLLL})
    libevdev_enable_event_code(device, EV_LED, code, nullptr);

  libevdev_uinput* uinput = nullptr;
  // libevdev does not take over a descriptor passed in by the caller, so the failure path and the
  // destructor close it themselves.
  int result = libevdev_uinput_create_from_device(device, fd, &uinput);
  if (result != 0) {
    error = -result;
    libevdev_free(device);
    ::close(fd);
    return nullptr;
  }
  error = 0;
  return std::unique_ptr<UinputDevice>(new UinputDevice(device, uinput, fd));
}

UinputDevice::~UinputDevice() {
  // Goes first, as it removes the device through the descriptor that is closed last.
  libevdev_uinput_destroy(uinput_);
  libevdev_free(device_);
  ::close(fd_);
}

const char* UinputDevice::devicePath() const {
  const char* path = libevdev_uinput_get_devnode(uinput_);
  return path != nullptr ? path : "?";
}

int UinputDevice::inject(const InputEvent& event) {
  UinputEventBuilder::Events events;
  size_t count = builder_.build(event, events);
  if (count == 0) return EOPNOTSUPP;
  for (size_t i = 0; i < count; ++i) {
    int result =
        libevdev_uinput_write_event(uinput_, events[i].type, events[i].code, events[i].value);
    if (result != 0) return -result;
  }
  return 0;
}

bool UinputDevice::numLockOn() {
  input_event incoming[16];
  for (;;) {
    ssize_t got = ::read(fd_, incoming, sizeof(incoming));
    // An empty queue ends the loop with -1 (EAGAIN); numLock_ then keeps the last state seen.
    if (got <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(input_event); ++i)
      if (incoming[i].type == EV_LED && incoming[i].code == LED_NUML)
        numLock_ = incoming[i].value != 0;
  }
  return numLock_;
}

}  // namespace tw
