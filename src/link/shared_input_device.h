#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "link/input_containment.h"
#include "platform/input_device.h"

namespace tw {

// The PC's one input state, for every front door that drives it (the handheld's control server
// thread, the web door's input lane), each on a thread of its own:
//  - every call reaches the device under one lock, so the backends see one caller at a time, as
//    they require;
//  - the keys held down are one set, the PC's: a key is down while any door holds it, the
//    containment rules judge a press against what the whole PC holds (one door's Ctrl+Alt and
//    another's F5 are one chord on the desktop) and against the modifiers the desktop itself has
//    in effect where the device can tell (a Caps Lock that the layout makes a Ctrl key is one),
//    and a door's release lets go only of what that door pressed;
//  - a clipboard placement and the paste chord that follows it are one step (holdPaste()): the
//    other doors' placements wait, so that no paste takes another door's text.
class SharedInputDevice : public InputDevice {
 public:
  // The most doors one PC has at once: the handheld's link and the web door's lane, and a few
  // more for tests.
  static constexpr size_t kMaxDoors = 8;
  using Door = size_t;

  explicit SharedInputDevice(InputDevice& device) : device_(device) {}

  // A door of its own for a new caller; its keys are its own from here on. At most kMaxDoors
  // are open at once.
  Door openDoor();
  // The caller is done with `door`: the keys it holds that no other door holds go up, and the
  // door may be given out again.
  void closeDoor(Door door);

  // What became of one key event of a door.
  struct KeyOutcome {
    bool injected = false;
    // The rule that refused it, or null (a release of a key another door holds is not refused:
    // it is simply not the door's to let go).
    const ContainmentRule* refusedBy = nullptr;
  };
  // Presses or releases Linux key `code` for `door`, by the rules above. A release of a key that
  // no door holds goes out as it comes (it does nothing on a desktop that has not seen it down).
  KeyOutcome key(Door door, uint16_t code, bool release);
  // Lets go of every key `door` holds that no other door holds; one debug line each. The door's
  // set is empty afterwards.
  void releaseKeys(Door door);
  // Whether `door` holds `code`; for tests.
  bool holds(Door door, uint16_t code) const;

  // Held across a clipboard placement and its paste chord. Taken before any other call of this
  // device on that thread (which may then be made inside it).
  std::unique_lock<std::mutex> holdPaste() { return std::unique_lock<std::mutex>(pasteLock_); }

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
  std::optional<ModifierState> modifiersInEffect() override {
    std::lock_guard<std::mutex> hold(lock_);
    return device_.modifiersInEffect();
  }
  bool lost() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return device_.lost();
  }

 private:
  // Every door's keys together, but `except`'s (kMaxDoors: none left out).
  HeldKeys heldByAll(Door except = kMaxDoors) const;

  InputDevice& device_;
  std::mutex pasteLock_;  // taken before lock_
  mutable std::mutex lock_;
  // Releases the keys `door` alone holds and empties its set; under lock_.
  void releaseKeysLocked(Door door);

  std::array<HeldKeys, kMaxDoors> held_{};  // under lock_
  std::array<bool, kMaxDoors> open_{};      // under lock_
};

}  // namespace tw
