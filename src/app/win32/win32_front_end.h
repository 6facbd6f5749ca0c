#pragma once

#include "app/app_options.h"
#include "platform/instance_guard.h"

namespace tw {

// Runs the windowed program on Windows: dialog 102 with the main window's logic behind it, the
// notification icon, the Status and About windows, the adapter chooser, the trusted devices, the
// consent prompt and message boxes, on the calling thread's message loop. Every close (Exit, the
// close box, Escape, the tray's Exit, a WM_CLOSE that taskkill sends, the end of the session, the
// console's Ctrl+C) goes through the main window's logic, which ends the loop; the window's
// destruction follows. Returns the process's exit code.
int runWin32Desktop(const InstanceGuard& guard, const AppOptions& options);

}  // namespace tw
