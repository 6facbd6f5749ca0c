#include "link/shared_input_device.h"

#include <cstdlib>

#include "core/key_codes.h"
#include "platform/debug_log.h"

namespace tw {

SharedInputDevice::Door SharedInputDevice::openDoor() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Door door = 0; door < kMaxDoors; ++door) {
    if (open_[door]) continue;
    open_[door] = true;
    held_[door].reset();
    return door;
  }
  // The doors are a few, made at start-up: more is a fault of the program's own.
  std::abort();
}

void SharedInputDevice::closeDoor(Door door) {
  std::lock_guard<std::mutex> hold(lock_);
  if (door >= kMaxDoors || !open_[door]) return;
  releaseKeysLocked(door);
  open_[door] = false;
}

HeldKeys SharedInputDevice::heldByAll(Door except) const {
  HeldKeys all;
  for (Door door = 0; door < kMaxDoors; ++door)
    if (door != except && open_[door]) all |= held_[door];
  return all;
}

SharedInputDevice::KeyOutcome SharedInputDevice::key(Door door, uint16_t code, bool release) {
  std::lock_guard<std::mutex> hold(lock_);
  if (door >= kMaxDoors || !open_[door] || code >= HeldKeys().size()) return {};
  const HeldKeys others = heldByAll(door);
  HeldKeys judged = others | held_[door];
  // What the desktop makes of the keys held: the layout may make any key a Ctrl or an Alt key.
  if (!release) {
    if (const std::optional<ModifierState> desktop = device_.modifiersInEffect()) {
      if (desktop->control) judged[kKeyLeftCtrl] = true;
      if (desktop->alt) judged[kKeyLeftAlt] = true;
    }
  }
  if (const ContainmentRule* rule = refusingRule(code, release, judged)) return {false, rule};
  InputEvent event;
  event.kind = InputEvent::Kind::kKey;
  event.keyCode = code;
  event.release = release;
  if (release) {
    held_[door][code] = false;
    // Another door holds it still: the desktop's key stays down.
    if (others[code]) return {};
    (void)device_.inject(event);
    return {true, nullptr};
  }
  (void)device_.inject(event);
  held_[door][code] = true;
  return {true, nullptr};
}

void SharedInputDevice::releaseKeys(Door door) {
  std::lock_guard<std::mutex> hold(lock_);
  if (door >= kMaxDoors || !open_[door]) return;
  releaseKeysLocked(door);
}

void SharedInputDevice::releaseKeysLocked(Door door) {
  const HeldKeys others = heldByAll(door);
  for (size_t code = 0; code < held_[door].size(); ++code) {
    if (!held_[door][code]) continue;
    held_[door][code] = false;
    if (others[code]) continue;
    InputEvent event;
    event.kind = InputEvent::Kind::kKey;
    event.keyCode = static_cast<uint16_t>(code);
    event.release = true;
    (void)device_.inject(event);
    debugPrintf("Key %zu released: its client left it pressed\n", code);
  }
}

bool SharedInputDevice::holds(Door door, uint16_t code) const {
  std::lock_guard<std::mutex> hold(lock_);
  return door < kMaxDoors && open_[door] && code < held_[door].size() && held_[door][code];
}

}  // namespace tw
