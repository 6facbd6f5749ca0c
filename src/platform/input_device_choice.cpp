#include <cstdlib>
#include <cstring>

#include "platform/debug_log.h"
#include "platform/input_device.h"
#include "platform/uinput/uinput_device.h"
#include "platform/xtest/xtest_device.h"

namespace tw {

std::optional<InputBackend> parseInputBackend(const char* text) {
  if (text == nullptr || std::strcmp(text, "") == 0 || std::strcmp(text, "auto") == 0)
    return InputBackend::kAuto;
  if (std::strcmp(text, "uinput") == 0) return InputBackend::kUinput;
  if (std::strcmp(text, "xtest") == 0) return InputBackend::kXTest;
  if (std::strcmp(text, "none") == 0) return InputBackend::kNone;
  return std::nullopt;
}

std::unique_ptr<InputDevice> openInputDevice() {
  const char* asked = std::getenv("TIDEWHISPER_INPUT");
  std::optional<InputBackend> parsed = parseInputBackend(asked);
  if (!parsed)
    debugPrintf("Input: TIDEWHISPER_INPUT '%s' is not auto, uinput, xtest or none\n", asked);
  InputBackend backend = parsed.value_or(InputBackend::kAuto);
  if (backend == InputBackend::kNone) {
    debugPrintf("Input: none (TIDEWHISPER_INPUT=none)\n");
    return std::make_unique<NoInputDevice>();
  }

  const char* uinputReason = "not asked for";
  int uinputError = 0;
  if (backend != InputBackend::kXTest) {
    if (auto uinput = UinputDevice::open(uinputError)) {
      debugPrintf("Input: uinput device %s\n", uinput->devicePath());
      return uinput;
    }
    uinputReason = std::strerror(uinputError);
  }
  const char* display = std::getenv("DISPLAY");
  const char* xtestReason = "not asked for";
  if (backend != InputBackend::kUinput) {
    xtestReason = "DISPLAY is not set";
    if (display != nullptr && display[0] != '\0') {
      if (auto xtest = XTestDevice::open(display, xtestReason)) {
        debugPrintf("Input: XTest on display %s (/dev/uinput: %s)\n", xtest->displayName(),
                    uinputReason);
        return xtest;
      }
    }
  }
  debugPrintf("Input: none (/dev/uinput: %s; XTest: %s)\n", uinputReason, xtestReason);
  return std::make_unique<NoInputDevice>();
}

}  // namespace tw
