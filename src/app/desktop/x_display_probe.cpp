/*
 * Makes a real connection, so a DISPLAY naming a dead server fails; null means DISPLAY.
 */
#include "app/desktop/x_display_probe.h"

#include <X11/Xlib.h>

namespace tw {

bool xDisplayAnswers(const char* display) {
  Display* connection = XOpenDisplay(display);
  if (connection == nullptr) return false;
  XCloseDisplay(connection);
  return true;
}

}  // namespace tw
