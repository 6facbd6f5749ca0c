#pragma once

#include <memory>

#include "platform/notifications.h"
#include "platform/power.h"
#include "platform/program_launcher.h"
#include "platform/session_watch.h"

namespace tw {

// The host's own backends of the system services, as the build chooses them: systemd-logind
// and GIO on Linux, Win32 on Windows. Made once, by the main window.
std::unique_ptr<Power> makePower();
std::unique_ptr<SessionWatch> makeSessionWatch();
std::unique_ptr<ProgramLauncher> makeProgramLauncher();
std::unique_ptr<Notifications> makeNotifications();

}  // namespace tw
