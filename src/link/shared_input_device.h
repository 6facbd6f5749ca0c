#pragma once

#include <mutex>

#include "platform/input_device.h"

namespace tw {

// One input device used by several front doors, each on a thread of its own (the handheld's
// control server thread, the web door's input thread): every call is made under one lock, so
// the backends see one caller at a time, as they require.
class SharedInputDevice : public InputDevice {
 public:
  explicit SharedInputDevice(InputDevice& device) : device_(device) {}

  int inject(const InputEvent& event) override {
    std::lock_guard<std::mutex> hold(lock_);
    return device_.inject(event);
  }
  bool typesCharacters() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return device_.typesCharacters();
  }
  bool numLockOn() override {
    std::lock_guard<std::mutex> hold(lock_);
    return device_.numLockOn();
  }

 private:
  InputDevice& device_;
  mutable std::mutex lock_;
};

}  // namespace tw
