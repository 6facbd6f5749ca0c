#include "platform/reopening_input_device.h"

#include <algorithm>

#include "platform/debug_log.h"

namespace tw {

ReopeningInputDevice::ReopeningInputDevice(Opener open, std::chrono::milliseconds firstPause,
                                           std::chrono::milliseconds maxPause)
    : open_(std::move(open)),
      firstPause_(firstPause),
      maxPause_(maxPause),
      pause_(firstPause),
      device_(open_()) {
  if (!device_) device_ = std::make_unique<NoInputDevice>();
}

void ReopeningInputDevice::reopenIfLost() {
  if (!device_->lost()) return;
  auto now = std::chrono::steady_clock::now();
  if (!waiting_) {
    // The loss has just been seen: the display server is only now going away or coming back.
    waiting_ = true;
    pause_ = firstPause_;
    nextTry_ = now + pause_;
    debugOutput("Input: the device is lost; it is made again when its service is back\n");
    return;
  }
  if (now < nextTry_) return;
  std::unique_ptr<InputDevice> fresh = open_();
  // A device that drops everything is no better than the lost one: keep trying.
  if (fresh && !fresh->lost() && dynamic_cast<NoInputDevice*>(fresh.get()) == nullptr) {
    device_ = std::move(fresh);
    waiting_ = false;
    return;
  }
  pause_ = std::min(pause_ * 2, maxPause_);
  nextTry_ = now + pause_;
}

int ReopeningInputDevice::inject(const InputEvent& event) {
  reopenIfLost();
  return device_->inject(event);
}

bool ReopeningInputDevice::numLockOn() {
  reopenIfLost();
  return device_->numLockOn();
}

std::optional<ModifierState> ReopeningInputDevice::modifiersInEffect() {
  reopenIfLost();
  return device_->modifiersInEffect();
}

}  // namespace tw
