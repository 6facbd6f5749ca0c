#pragma once

#include <bitset>
#include <cstdint>
#include <span>

namespace tw {

// Key chords that would reach past the protocol to the machine itself: the kernel's SysRq handler
// (Alt+SysRq+B reboots at once, without syncing the disks), the console switches of the X server
// and the kernel (Ctrl+Alt+F1..F12), the forced reboot (Ctrl+Alt+Delete, also on the keypad's
// Delete on the text console), the X server's kill chord (Ctrl+Alt+Backspace), and the keys that
// act on the machine's power directly. One named rule each; both input backends sit below it, so
// the rules hold whichever one injects, and whichever way a client names the key (virtual key or
// scan code, generic or left/right modifier): the rules see the Linux key the record became.
//
// A chord is refused whatever order its keys come in: a press that would make the keys this
// client holds contain a refused chord is dropped, be it the last modifier or the key itself.
// Releases pass (a release of a key the desktop has not seen pressed does nothing), except the
// power keys', which are never injected at all.
struct ContainmentRule {
  const char* name;
  // The keys the rule is about; with no modifier group, they are never injected.
  std::span<const uint16_t> keys;
  // Every group needs one of its keys held (left or right) for the chord to be complete.
  std::span<const std::span<const uint16_t>> modifierGroups;
};

// Every rule, for the injection and for tests.
std::span<const ContainmentRule> containmentRules();

// Keys held down by the client, by Linux key code.
using HeldKeys = std::bitset<768>;

// The rule that refuses pressing (or releasing) `code` while `held` is held, or nullptr.
const ContainmentRule* refusingRule(uint16_t code, bool release, const HeldKeys& held);

}  // namespace tw
