#pragma once

#include <cstddef>

namespace tw {

// The desktop's clipboard as the client's text records use it: text as UTF-16 units with CR LF
// line breaks. A backend converts to the desktop's own convention when it offers the text.
//
// Threading: placeText() is called on the control server thread and returns once the text is
// placed, or refused; a backend whose clipboard lives on another thread hands the text over and
// waits. It never waits without a bound: a loop that has stopped must not hold the caller.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Makes `count` units the clipboard's text. Returns false when the clipboard cannot be opened;
  // its earlier content then stays as it was.
  virtual bool placeText(const char16_t* units, size_t count) = 0;
  // The same, for a text that is pasted once and is not the user's to keep (a character typed
  // through the clipboard): the content it replaced is put back a moment after the last such
  // placement, unless the clipboard has changed hands meanwhile. A backend that cannot put it
  // back places the text as placeText() does.
  virtual bool placeTextForOnePaste(const char16_t* units, size_t count) {
    return placeText(units, count);
  }
};

// Where no desktop is reachable: the clipboard can never be opened.
class NoClipboard : public Clipboard {
 public:
  bool placeText(const char16_t*, size_t) override { return false; }
};

}  // namespace tw
