#pragma once

#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/input_device.h"

namespace tw::test {

// Keeps every event injected, as injected.
class RecordingInputDevice : public InputDevice {
 public:
  int inject(const InputEvent& event) override {
    events.push_back(event);
    if (event.kind == InputEvent::Kind::kKey && event.keyCode == 69 && !event.release)
      numLock = !numLock;  // the Num Lock key toggles the indicator, as on a desktop
    return failWith;
  }
  bool typesCharacters() const override { return characters; }
  bool numLockOn() override { return numLock; }

  std::vector<InputEvent> events;
  bool characters = false;
  bool numLock = false;
  int failWith = 0;
};

// Keeps every text placed, and how; refuses them all while `refuse` is set.
class RecordingClipboard : public Clipboard {
 public:
  bool placeText(const char16_t* units, size_t count) override {
    if (refuse) return false;
    texts.emplace_back(units, count);
    onePaste.push_back(false);
    return true;
  }
  bool placeTextForOnePaste(const char16_t* units, size_t count) override {
    if (!placeText(units, count)) return false;
    onePaste.back() = true;
    return true;
  }
  std::vector<std::u16string> texts;
  std::vector<bool> onePaste;  // for each text: placed for one paste
  bool refuse = false;
};

}  // namespace tw::test
