#include "platform/win32/send_input_device.h"

#include <array>
#include <cerrno>

#include "platform/debug_log.h"
#include "platform/win32/virtual_keys.h"

namespace tw {
namespace {

// The mouse flags of each pointer button's press and release.
constexpr struct {
  uint8_t bit;
  DWORD down;
  DWORD up;
} kButtons[] = {
    {kLeftButton, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP},
    {kMiddleButton, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP},
    {kRightButton, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP},
};

INPUT keyboardRecord(WORD virtualKey, WORD scanCode, DWORD flags) {
  INPUT record{};
  record.type = INPUT_KEYBOARD;
  record.ki.wVk = virtualKey;
  record.ki.wScan = scanCode;
  record.ki.dwFlags = flags;
  return record;
}

}  // namespace

SendInputDevice::SendInputDevice()
    : sender_([](std::span<INPUT> records) {
        return ::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
      }) {}

int SendInputDevice::send(std::span<INPUT> records) {
  if (sender_(records) == records.size()) return 0;
  // Refused: another desktop is in front (the lock screen, a UAC prompt), or a program of higher
  // integrity has the focus. The caller reports a pointer event's failure; a key's is told here,
  // with the system's code.
  const DWORD error = ::GetLastError();
  if (records[0].type == INPUT_KEYBOARD) debugPrintf("SendInput refused a key: error %lu\n", error);
  return error == ERROR_ACCESS_DENIED ? EACCES : EIO;
}

int SendInputDevice::inject(const InputEvent& event) {
  switch (event.kind) {
    case InputEvent::Kind::kPointer: {
      // Relative motion (never MOUSEEVENTF_ABSOLUTE), so the pointer speed settings apply; the
      // wheel's delta as it comes, in WHEEL_DELTA units per notch.
      INPUT record{};
      record.type = INPUT_MOUSE;
      record.mi.dx = event.dx;
      record.mi.dy = event.dy;
      record.mi.mouseData = static_cast<DWORD>(event.wheel);
      record.mi.dwFlags = MOUSEEVENTF_MOVE;
      for (const auto& button : kButtons) {
        if ((event.buttonsDown & button.bit) != 0) record.mi.dwFlags |= button.down;
        if ((event.buttonsUp & button.bit) != 0) record.mi.dwFlags |= button.up;
      }
      if (event.wheel != 0) record.mi.dwFlags |= MOUSEEVENTF_WHEEL;
      return send({&record, 1});
    }
    case InputEvent::Kind::kKey: {
      const std::optional<WindowsKey> key = windowsKeyFor(event.keyCode);
      if (!key) return EINVAL;
      DWORD flags = event.release ? KEYEVENTF_KEYUP : 0;
      if (key->extended) flags |= KEYEVENTF_EXTENDEDKEY;
      // No virtual key of its own: the layout in use makes one of the scan code.
      if (key->virtualKey == 0) flags |= KEYEVENTF_SCANCODE;
      INPUT record = keyboardRecord(key->virtualKey, key->scanCode, flags);
      return send({&record, 1});
    }
    case InputEvent::Kind::kCharacter: {
      const char32_t value = event.character;
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return EINVAL;
      const DWORD flags = KEYEVENTF_UNICODE | (event.release ? KEYEVENTF_KEYUP : 0);
      std::array<INPUT, 2> records{};
      size_t count = 1;
      if (value >= 0x10000) {
        const char32_t offset = value - 0x10000;
        records[0] = keyboardRecord(0, static_cast<WORD>(0xD800 + (offset >> 10)), flags);
        records[1] = keyboardRecord(0, static_cast<WORD>(0xDC00 + (offset & 0x3FF)), flags);
        count = 2;
      } else {
        records[0] = keyboardRecord(0, static_cast<WORD>(value), flags);
      }
      return send({records.data(), count});
    }
  }
  return EINVAL;
}

bool SendInputDevice::numLockOn() {
  return (::GetKeyState(VK_NUMLOCK) & 1) != 0;
}

std::optional<ModifierState> SendInputDevice::modifiersInEffect() {
  constexpr SHORT kDown = static_cast<SHORT>(0x8000);
  return ModifierState{(::GetAsyncKeyState(VK_CONTROL) & kDown) != 0,
                       (::GetAsyncKeyState(VK_MENU) & kDown) != 0};
}

}  // namespace tw
