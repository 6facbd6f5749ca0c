#pragma once

#include "app/app_options.h"
#include "platform/instance_guard.h"

namespace tw {

// Runs the program without windows: the main window's logic over an in-memory dialog and an
// event loop on the calling thread. SIGINT, SIGTERM and SIGHUP close the window as its close box
// would. Returns the process's exit code.
int runHeadless(const InstanceGuard& guard, const AppOptions& options);

}  // namespace tw
