// The input backend of the Windows build: SendInput, or none where TIDEWHISPER_INPUT says so.
// The containment rules above it apply all the same.
#include <cstdlib>
#include <cstring>

#include "platform/debug_log.h"
#include "platform/input_device.h"
#include "platform/win32/send_input_device.h"

namespace tw {

std::unique_ptr<InputDevice> openInputDevice() {
  const char* asked = std::getenv("TIDEWHISPER_INPUT");
  if (asked != nullptr && std::strcmp(asked, "none") == 0) {
    debugOutput("Input: none (TIDEWHISPER_INPUT=none)\n");
    return std::make_unique<NoInputDevice>();
  }
  debugOutput("Input: SendInput\n");
  return std::make_unique<SendInputDevice>();
}

}  // namespace tw
