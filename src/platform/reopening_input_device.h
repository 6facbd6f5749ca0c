#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/input_device.h"

namespace tw {

// The input device in use, made again once it is lost: the X server that an XTest device drove
// ended (the session ended, or its display server was restarted), and a new one, or the other
// backend, may be there by now. Until a usable device is made the events fail as they did; the
// tries are paced, from `firstPause` after the loss, doubling up to `maxPause`, so that a stream
// of pointer records does not ask once per record. Control server thread only, like the device.
class ReopeningInputDevice : public InputDevice {
 public:
  using Opener = std::function<std::unique_ptr<InputDevice>()>;

  explicit ReopeningInputDevice(Opener open,
                                std::chrono::milliseconds firstPause = std::chrono::seconds(1),
                                std::chrono::milliseconds maxPause = std::chrono::seconds(16));

  int inject(const InputEvent& event) override;
  bool typesCharacters() const override { return device_->typesCharacters(); }
  bool numLockOn() override;
  std::optional<ModifierState> modifiersInEffect() override;
  bool lost() const override { return device_->lost(); }

 private:
  void reopenIfLost();

  Opener open_;
  std::chrono::milliseconds firstPause_;
  std::chrono::milliseconds maxPause_;
  std::chrono::milliseconds pause_;
  std::unique_ptr<InputDevice> device_;
  bool waiting_ = false;  // a loss has been seen; the next try is due at nextTry_
  std::chrono::steady_clock::time_point nextTry_;
};

}  // namespace tw
