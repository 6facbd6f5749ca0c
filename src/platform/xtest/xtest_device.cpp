#include "platform/xtest/xtest_device.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>

#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr unsigned kEvdevToX = 8;  // X keycode = kernel key code + 8

// Xlib's default handler ends the process on any protocol error; an input event the server
// refuses is no reason for that.
int reportXError(Display*, XErrorEvent* error) {
  debugPrintf("X error %d on request %d.%d\n", error->error_code, error->request_code,
              error->minor_code);
  return 0;
}

// The keysym that types `value`: Latin-1 keysyms are the code points themselves, the rest of
// Unicode lives at 0x01000000 + code point; control characters have keys of their own.
KeySym keysymFor(char32_t value) {
  switch (value) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (value < 0x20 || (value >= 0x80 && value < 0xA0) || value > 0x10FFFF) return NoSymbol;
  if (value < 0x100) return value;
  return 0x01000000 | value;
}

// Keycodes that the keyboard map leaves without symbols, searched from the top, where the map's
// unused codes are; at most `count` of them.
size_t findSpareKeycodes(Display* display, unsigned* out, size_t count) {
  int first = 0;
  int last = 0;
  XDisplayKeycodes(display, &first, &last);
  int perKeycode = 0;
  KeySym* map =
      XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perKeycode);
  if (map == nullptr) return 0;
  size_t found = 0;
  for (int code = last; code >= first && found < count; --code) {
    bool empty = true;
    for (int i = 0; i < perKeycode; ++i)
      if (map[(code - first) * perKeycode + i] != NoSymbol) empty = false;
    if (empty) out[found++] = static_cast<unsigned>(code);
  }
  XFree(map);
  return found;
}

// The X server went away (the session ended). Xlib's defaults end the process; returning from
// both handlers instead leaves the connection marked dead, and the device refuses every event
// from then on. The first handler is the process's; it only writes the debug line.
int reportXConnectionLost(Display* display) {
  debugPrintf("X connection to %s lost\n", DisplayString(display));
  return 0;
}
void markDisplayLost(Display*, void* lost) {
  *static_cast<bool*>(lost) = true;
}

}  // namespace

std::unique_ptr<XTestDevice> XTestDevice::open(const char* displayName, const char*& reason) {
  Display* display = XOpenDisplay(displayName);
  if (display == nullptr) {
    reason = "the X display cannot be opened";
    return nullptr;
  }
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    XCloseDisplay(display);
    reason = "the X display has no XTest extension";
    return nullptr;
  }
  XSetErrorHandler(reportXError);
  XSetIOErrorHandler(reportXConnectionLost);
  reason = nullptr;
  return std::unique_ptr<XTestDevice>(new XTestDevice(display));
}

XTestDevice::XTestDevice(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display, markDisplayLost, &lost_);
  unsigned codes[kMaxSpares];
  spareCount_ = findSpareKeycodes(display, codes, kMaxSpares);
  for (size_t i = 0; i < spareCount_; ++i) spares_[i].keycode = codes[i];
  if (spareCount_ == 0) debugPrintf("XTest: no spare keycode, Unicode keys go by the clipboard\n");
}

XTestDevice::~XTestDevice() {
  // The keyboard map as it was before.
  for (size_t i = 0; i < spareCount_ && !lost_; ++i) {
    Spare& spare = spares_[i];
    if (spare.down) XTestFakeKeyEvent(display_, spare.keycode, False, CurrentTime);
    if (spare.keysym == NoSymbol) continue;
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, static_cast<int>(spare.keycode), 2, none, 1);
  }
  XCloseDisplay(display_);
}

const char* XTestDevice::displayName() const {
  return DisplayString(display_);
}

int XTestDevice::inject(const InputEvent& event) {
  if (lost_) return EIO;
  int sent = 1;
  switch (event.kind) {
    case InputEvent::Kind::kPointer: {
      // Motion first, then the buttons, then the wheel: the order of one Windows mouse event.
      if (event.dx != 0 || event.dy != 0)
        sent &= XTestFakeRelativeMotionEvent(display_, event.dx, event.dy, CurrentTime);
      constexpr struct {
        uint8_t bit;
        unsigned button;
      } kButtons[] = {{kLeftButton, 1}, {kMiddleButton, 2}, {kRightButton, 3}};
      for (const auto& button : kButtons) {
        if ((event.buttonsDown & button.bit) != 0)
          sent &= XTestFakeButtonEvent(display_, button.button, True, CurrentTime);
        if ((event.buttonsUp & button.bit) != 0)
          sent &= XTestFakeButtonEvent(display_, button.button, False, CurrentTime);
      }
      if (event.wheel != 0) {
        // X has no wheel axis, only buttons 4 (up) and 5 (down), one click per whole notch; the
        // rest of a delta waits for the next record.
        int32_t whole = notches_.take(event.wheel);
        unsigned button = whole > 0 ? 4 : 5;
        for (int32_t i = 0; i < (whole > 0 ? whole : -whole); ++i) {
          sent &= XTestFakeButtonEvent(display_, button, True, CurrentTime);
          sent &= XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
      }
      break;
    }
    case InputEvent::Kind::kKey: {
      unsigned keycode = event.keyCode + kEvdevToX;
      if (keycode > 255) return EINVAL;
      sent = XTestFakeKeyEvent(display_, keycode, event.release ? False : True, CurrentTime);
      break;
    }
    case InputEvent::Kind::kCharacter:
      return character(event.character, event.release);
  }
  XFlush(display_);
  return sent != 0 && !lost_ ? 0 : EIO;
}

int XTestDevice::character(char32_t value, bool release) {
  if (spareCount_ == 0) return EOPNOTSUPP;
  const KeySym keysym = keysymFor(value);
  if (keysym == NoSymbol) return EINVAL;
  Spare* spare = nullptr;
  for (size_t i = 0; i < spareCount_ && spare == nullptr; ++i)
    if (spares_[i].keysym == keysym) spare = &spares_[i];
  if (release) {
    if (spare == nullptr || !spare->down) return 0;
    spare->down = false;
    int sent = XTestFakeKeyEvent(display_, spare->keycode, False, CurrentTime);
    XFlush(display_);
    return sent != 0 ? 0 : EIO;
  }
  if (spare == nullptr) {
    spare = &spares_[nextSpare_];
    nextSpare_ = (nextSpare_ + 1) % spareCount_;
    if (spare->down) XTestFakeKeyEvent(display_, spare->keycode, False, CurrentTime);
    spare->down = false;
    // The same symbol on both shift levels, so that a held Shift changes nothing.
    KeySym both[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, static_cast<int>(spare->keycode), 2, both, 1);
    spare->keysym = keysym;
  }
  spare->down = true;
  int sent = XTestFakeKeyEvent(display_, spare->keycode, True, CurrentTime);
  XFlush(display_);
  return sent != 0 ? 0 : EIO;
}

std::optional<ModifierState> XTestDevice::modifiersInEffect() {
  if (lost_) return std::nullopt;
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return std::nullopt;
  return ModifierState{(state.mods & ControlMask) != 0, (state.mods & Mod1Mask) != 0};
}

bool XTestDevice::numLockOn() {
  if (lost_) return false;
  Bool on = False;
  Atom name = XInternAtom(display_, "Num Lock", False);
  if (!XkbGetNamedIndicator(display_, name, nullptr, &on, nullptr, nullptr)) return false;
  return on != False;
}

}  // namespace tw
