#include "link/input_containment.h"

#include "core/key_codes.h"

#include <algorithm>
#include <array>

namespace tw {
namespace {

constexpr std::array<uint16_t, 2> kAlt{kKeyLeftAlt, kKeyRightAlt};
constexpr std::array<uint16_t, 2> kCtrl{kKeyLeftCtrl, kKeyRightCtrl};

// PrintScreen is the kernel's kKeySysRq: with either Alt it opens the SysRq handler.
constexpr std::array<uint16_t, 1> kSysRq{kKeySysRq};
constexpr std::array<std::span<const uint16_t>, 1> kWithAlt{std::span<const uint16_t>(kAlt)};

// The keys of the console switches, the forced reboot (the text console's keymap takes the
// keypad's Delete as well) and the X server's kill chord.
constexpr std::array<uint16_t, 15> kCtrlAltKeys{
    kKeyF1, kKeyF2,  kKeyF3,  kKeyF4,  kKeyF5,     kKeyF6,    kKeyF7,       kKeyF8,
    kKeyF9, kKeyF10, kKeyF11, kKeyF12, kKeyDelete, kKeyKpDot, kKeyBackspace};
constexpr std::array<std::span<const uint16_t>, 2> kWithCtrlAlt{std::span<const uint16_t>(kCtrl),
                                                                std::span<const uint16_t>(kAlt)};

constexpr std::array<uint16_t, 4> kPowerKeys{kKeyPower, kKeySleep, kKeySuspend, kKeyWakeup};

constexpr std::array<ContainmentRule, 3> kRules{{
    {"Alt+SysRq reaches the kernel's SysRq handler", kSysRq, kWithAlt},
    {"Ctrl+Alt chord of the console, reboot or X server kill", kCtrlAltKeys, kWithCtrlAlt},
    {"power, sleep and wake-up keys act on the machine", kPowerKeys, {}},
}};

bool contains(std::span<const uint16_t> keys, uint16_t code) {
  return std::find(keys.begin(), keys.end(), code) != keys.end();
}

bool anyHeld(std::span<const uint16_t> keys, const HeldKeys& held) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](uint16_t key) { return key < held.size() && held[key]; });
}

}  // namespace

std::span<const ContainmentRule> containmentRules() {
  return kRules;
}

const ContainmentRule* refusingRule(uint16_t code, bool release, const HeldKeys& held) {
  for (const ContainmentRule& rule : kRules) {
    if (rule.modifierGroups.empty()) {
      if (contains(rule.keys, code)) return &rule;
      continue;
    }
    if (release) continue;
    // The keys held once this press has gone down.
    HeldKeys after = held;
    if (code < after.size()) after[code] = true;
    const bool partOfChord =
        contains(rule.keys, code) ||
        std::any_of(rule.modifierGroups.begin(), rule.modifierGroups.end(),
                    [&](std::span<const uint16_t> group) { return contains(group, code); });
    if (!partOfChord || !anyHeld(rule.keys, after)) continue;
    if (std::all_of(rule.modifierGroups.begin(), rule.modifierGroups.end(),
                    [&](std::span<const uint16_t> group) { return anyHeld(group, after); }))
      return &rule;
  }
  return nullptr;
}

}  // namespace tw
