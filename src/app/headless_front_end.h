#pragma once

#include "app/app_options.h"
#include "platform/instance_guard.h"

namespace tw {

// Runs the program without windows: the main window's logic over an in-memory dialog and an
// event loop on the calling thread. SIGINT, SIGTERM and SIGHUP close the window as its close box
// would, unless the process inherited them ignored. Returns the process's exit code: 0 after a
// start-up that completed, 1 when the start-up sequence stopped (the window is then closed at
// once).
int runHeadless(const InstanceGuard& guard, const AppOptions& options);

}  // namespace tw
