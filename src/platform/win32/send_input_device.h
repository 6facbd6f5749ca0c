#pragma once

#include <windows.h>

#include <functional>
#include <span>

#include "platform/input_device.h"

namespace tw {

// The desktop's input stream through SendInput: relative pointer motion with its buttons and
// wheel in one mouse record, keys by virtual key and scan code (virtual_keys.h), and characters
// as KEYEVENTF_UNICODE records (two for a character beyond the first plane, one for each half of
// its surrogate pair). Every event goes to the system in one call.
class SendInputDevice : public InputDevice {
 public:
  // What hands records to the system: SendInput itself, or a test's stand-in. Returns how many
  // records the system took; fewer than given means it refused them, with GetLastError's code.
  using Sender = std::function<UINT(std::span<INPUT> records)>;

  SendInputDevice();
  explicit SendInputDevice(Sender sender) : sender_(std::move(sender)) {}

  int inject(const InputEvent& event) override;
  bool typesCharacters() const override { return true; }
  // The toggle state of Num Lock, as the keyboard state shows it.
  bool numLockOn() override;
  // Either Ctrl or either Alt down now, whoever pressed it.
  std::optional<ModifierState> modifiersInEffect() override;

 private:
  // 0, or the errno value of a refusal.
  int send(std::span<INPUT> records);

  Sender sender_;
};

}  // namespace tw
