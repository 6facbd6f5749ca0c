#include "link/input_injection.h"

#include <algorithm>
#include <thread>

#include "link/input_containment.h"
#include "link/key_translation.h"
#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr uint16_t kVirtualKeyNumLock = 0x90;
constexpr uint16_t kScanNumLock = 0x45;
constexpr uint16_t kVirtualKeyLeftControl = 0xA2;
constexpr uint16_t kScanLeftControl = 0x1D;
constexpr uint16_t kVirtualKeyV = 0x56;
constexpr uint16_t kScanV = 0x2F;

// The pointer buttons of the button word, with the masks of the input layer.
constexpr struct {
  uint16_t bit;
  uint8_t button;
} kButtonBits[] = {{0x1, kLeftButton}, {0x2, kMiddleButton}, {0x4, kRightButton}};

bool isHighSurrogate(uint16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(uint16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

InputInjection::InputInjection(InputDevice& device, Clipboard& clipboard,
                               std::chrono::milliseconds pause, const InputGate* gate)
    : ownPc_(std::make_unique<SharedInputDevice>(device)),
      device_(*ownPc_),
      door_(device_.openDoor()),
      clipboard_(clipboard),
      pause_(pause),
      gate_(gate) {}

InputInjection::InputInjection(SharedInputDevice& pc, Clipboard& clipboard,
                               std::chrono::milliseconds pause, const InputGate* gate)
    : device_(pc), door_(pc.openDoor()), clipboard_(clipboard), pause_(pause), gate_(gate) {}

InputInjection::~InputInjection() {
  device_.closeDoor(door_);
}

void InputInjection::pause() const {
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
}

void InputInjection::pointer(const ControlCommand& command) {
  if (shut()) return;  // the gate said so once, when it closed
  InputEvent event;
  event.kind = InputEvent::Kind::kPointer;
  event.dx = command.signedArg(0);
  event.dy = command.signedArg(1);
  event.wheel = command.signedArg(2);
  const uint16_t buttons = command.unsignedArg(3);
  const uint16_t changed = static_cast<uint16_t>(buttons ^ previousButtons_);
  for (const auto& b : kButtonBits) {
    if ((changed & b.bit) == 0) continue;
    if ((buttons & b.bit) != 0)
      event.buttonsDown |= b.button;
    else
      event.buttonsUp |= b.button;
  }
  previousButtons_ = buttons;
  if (int error = device_.inject(event); error != 0) debugPrintf("SendInput error %d\n", error);
  pause();
}

void InputInjection::key(const ControlCommand& command) {
  if (shut()) return;
  // Num Lock on: switch it off first, by its key, as the desktop's own keyboard would.
  if (device_.numLockOn()) {
    sendKey({kVirtualKeyNumLock, kScanNumLock, kKeyEventExtendedKey});
    sendKey({kVirtualKeyNumLock, kScanNumLock, kKeyEventExtendedKey | kKeyEventKeyUp});
  }
  // The flags word is signed on the wire and widened with its sign.
  sendKey({command.unsignedArg(0), command.unsignedArg(1),
           static_cast<uint32_t>(static_cast<int32_t>(command.signedArg(2)))});
  pause();
}

bool InputInjection::sendKey(const KeyInput& input) {
  const bool release = (input.flags & kKeyEventKeyUp) != 0;
  if ((input.flags & kKeyEventUnicode) != 0) {
    sendUnit(input.scanCode, release);
    return true;
  }
  const bool extended = (input.flags & kKeyEventExtendedKey) != 0;
  const uint16_t code = (input.flags & kKeyEventScanCode) != 0
                            ? linuxKeyFromScanCode(input.scanCode, extended)
                            : linuxKeyFromVirtualKey(input.virtualKey, extended);
  if (code == 0 || code >= HeldKeys().size()) {
    debugPeerPrintf("Key dropped: virtual key 0x%02X, scan code 0x%02X, flags 0x%X have no key\n",
                    input.virtualKey, input.scanCode, input.flags);
    return false;
  }
  // Judged against every key the PC holds, whichever door pressed it.
  const SharedInputDevice::KeyOutcome outcome = device_.key(door_, code, release);
  if (outcome.refusedBy != nullptr) {
    debugPrintf("Key %u %s dropped: %s\n", code, release ? "release" : "press",
                outcome.refusedBy->name);
    return false;
  }
  return true;
}

// A UTF-16 unit of a KEYEVENTF_UNICODE record. The two halves of a surrogate pair come in two
// records; the high half waits (one for presses, one for releases) until its low half arrives.
void InputInjection::sendUnit(uint16_t unit, bool release) {
  uint16_t& high = highSurrogate_[release ? 1 : 0];
  if (isHighSurrogate(unit)) {
    high = unit;
    return;
  }
  char32_t character = unit;
  if (isLowSurrogate(unit)) {
    if (high == 0) {
      debugPeerPrintf("Key dropped: lone low surrogate 0x%04X\n", unit);
      return;
    }
    character = 0x10000 + ((static_cast<char32_t>(high - 0xD800) << 10) | (unit - 0xDC00));
  } else if (high != 0) {
    debugPeerPrintf("Key dropped: lone high surrogate 0x%04X\n", high);
  }
  high = 0;
  sendCharacter(character, release);
}

void InputInjection::sendCharacter(char32_t character, bool release) {
  if (device_.typesCharacters()) {
    InputEvent event;
    event.kind = InputEvent::Kind::kCharacter;
    event.character = character;
    event.release = release;
    if (device_.inject(event) != 0) {
      debugPeerPrintf("Key dropped: character U+%04X cannot be typed\n",
                      static_cast<unsigned>(character));
      return;
    }
    noteCharacter(character, release);
    return;
  }
  // A kernel input device has no key map that could be changed to give a key this character:
  // the character goes through the clipboard and the paste chord, once, when its key goes down.
  if (release) return;
  char16_t units[2];
  size_t count = 1;
  if (character >= 0x10000) {
    units[0] = static_cast<char16_t>(0xD800 + ((character - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((character - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<char16_t>(character);
  }
  // Placed for this one paste: the user's own content goes back afterwards. No other door
  // places a text before this paste has gone out.
  const std::unique_lock<std::mutex> pasting = device_.holdPaste();
  if (!clipboard_.placeTextForOnePaste(units, count)) {
    debugPeerPrintf("Character U+%04X not typed: the clipboard could not be set\n",
                    static_cast<unsigned>(character));
    return;
  }
  pasteChord();
}

void InputInjection::noteCharacter(char32_t character, bool release) {
  const auto begin = heldCharacters_.begin();
  auto end = begin + static_cast<ptrdiff_t>(heldCharacterCount_);
  const auto found = std::find(begin, end, character);
  if (found != end) {
    std::copy(found + 1, end, found);
    --end;
    --heldCharacterCount_;
  }
  if (release) return;
  if (heldCharacterCount_ == heldCharacters_.size()) {
    std::copy(begin + 1, end, begin);
    --heldCharacterCount_;
  }
  heldCharacters_[heldCharacterCount_++] = character;
}

ReadStatus InputInjection::skipText(const ControlCommand& command, ConnectionReader& reader) {
  const int32_t length = command.signedArg(0);
  if (length <= 0) return ReadStatus::kOk;
  return reader.readExact(body_.data(), static_cast<size_t>(length));
}

ReadStatus InputInjection::text(const ControlCommand& command, ConnectionReader& reader) {
  const int32_t length = command.signedArg(0);
  if (length == 0) return ReadStatus::kOk;
  if (length < 0) {
    // No number in the line: a client that varied it would escape the folding of repeats.
    debugOutput("Text record with a negative length: no body read\n");
    return ReadStatus::kOk;
  }
  // At most 32767 bytes: the buffer holds every body there can be.
  const auto bytes = static_cast<size_t>(length);
  if (ReadStatus status = reader.readExact(body_.data(), bytes); status != ReadStatus::kOk)
    return status;
  if (shut()) return ReadStatus::kOk;
  if (bytes % 2 != 0) debugOutput("Text record of odd length: last byte dropped\n");

  // CR before every LF; everything else, CR units already there included, as it comes.
  size_t out = 0;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const auto unit = static_cast<char16_t>(getU16(&body_[i]));
    if (unit == u'\n') clipboardText_[out++] = u'\r';
    clipboardText_[out++] = unit;
  }
  clipboardUnits_ = out;
  // A clipboard that cannot be set keeps its content, which is the user's: a password copied a
  // moment ago would go into the focused window. No paste then. No other door places a text
  // before this paste has gone out.
  const std::unique_lock<std::mutex> pasting = device_.holdPaste();
  if (!clipboard_.placeText(clipboardText_.data(), clipboardUnits_)) {
    debugOutput("Text not pasted: the clipboard could not be set\n");
    return ReadStatus::kOk;
  }
  pasteChord();
  return ReadStatus::kOk;
}

void InputInjection::pasteChord() {
  // Ctrl refused (it would complete a chord with keys the client holds): no V without it.
  if (!sendKey({kVirtualKeyLeftControl, kScanLeftControl, kKeyEventScanCode})) return;
  sendKey({kVirtualKeyV, kScanV, kKeyEventScanCode});
  sendKey({kVirtualKeyV, kScanV, kKeyEventScanCode | kKeyEventKeyUp});
  sendKey({kVirtualKeyLeftControl, kScanLeftControl, kKeyEventScanCode | kKeyEventKeyUp});
}

void InputInjection::connectionEnded() {
  device_.releaseKeys(door_);
  // Newest first; each release takes its character off the list.
  while (heldCharacterCount_ > 0) {
    const char32_t character = heldCharacters_[heldCharacterCount_ - 1];
    sendCharacter(character, true);
    if (heldCharacterCount_ > 0 && heldCharacters_[heldCharacterCount_ - 1] == character)
      --heldCharacterCount_;  // its release failed: not tried again
  }
  highSurrogate_ = {};
}

}  // namespace tw
