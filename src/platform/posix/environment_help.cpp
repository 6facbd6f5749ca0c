#include "platform/environment_help.h"

namespace tw {

const char* environmentHelp() {
  return "  TIDEWHISPER_INPUT     input backend: auto (uinput, else XTest), uinput, xtest or none\n"
         "  TIDEWHISPER_LOCK_DIR  instance lock folder (default $XDG_RUNTIME_DIR, else the "
         "cache's)\n"
         "  QT_QPA_PLATFORM       window platform, e.g. xcb, wayland (default: X if it answers)\n"
         "  DISPLAY               the X display for the windows, the clipboard and XTest input\n"
         "  WAYLAND_DISPLAY       the Wayland display, used when no X display answers\n";
}

}  // namespace tw
