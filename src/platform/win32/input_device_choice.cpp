// The input backend of the Windows build: none until the SendInput backend is written. The
// containment rules above it apply all the same.
#include "platform/debug_log.h"
#include "platform/input_device.h"

namespace tw {

std::unique_ptr<InputDevice> openInputDevice() {
  debugOutput("Input: none (no input backend in this build)\n");
  return std::make_unique<NoInputDevice>();
}

}  // namespace tw
