#include "platform/gio/gio_notifications.h"
#include "platform/gio/gio_program_launcher.h"
#include "platform/logind/logind_power.h"
#include "platform/logind/logind_session.h"
#include "platform/system_services.h"

namespace tw {

std::unique_ptr<Power> makePower() {
  return std::make_unique<LogindPower>();
}

std::unique_ptr<SessionWatch> makeSessionWatch() {
  return std::make_unique<LogindSession>();
}

std::unique_ptr<ProgramLauncher> makeProgramLauncher() {
  return std::make_unique<GioProgramLauncher>();
}

std::unique_ptr<Notifications> makeNotifications() {
  return std::make_unique<GioNotifications>();
}

}  // namespace tw
