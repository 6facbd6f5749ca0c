#include <cstdlib>
#include <cstring>

#include "platform/debug_log.h"
#include "platform/input_device.h"
#include "platform/uinput/uinput_device.h"
#include "platform/xtest/xtest_device.h"

namespace tw {

std::unique_ptr<InputDevice> openInputDevice() {
  int uinputError = 0;
  if (auto uinput = UinputDevice::open(uinputError)) {
    debugPrintf("Input: uinput device %s\n", uinput->devicePath());
    return uinput;
  }
  const char* display = std::getenv("DISPLAY");
  const char* xtestReason = "DISPLAY is not set";
  if (display != nullptr && display[0] != '\0') {
    if (auto xtest = XTestDevice::open(display, xtestReason)) {
      debugPrintf("Input: XTest on display %s (/dev/uinput: %s)\n", xtest->displayName(),
                  std::strerror(uinputError));
      return xtest;
    }
  }
  debugPrintf("Input: none (/dev/uinput: %s; XTest: %s)\n", std::strerror(uinputError),
              xtestReason);
  return std::make_unique<NoInputDevice>();
}

}  // namespace tw
