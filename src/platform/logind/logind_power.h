#pragma once

#include "platform/power.h"

namespace tw {

// Power requests to systemd-logind on the system bus. logind asks polkit whether the user at
// the seat may do it; that decision stands for the shutdown privilege. Each request opens its
// own bus connection, so a bus that restarted between two requests costs nothing, and the
// object holds no state shared between threads.
class LogindPower : public Power {
 public:
  bool powerOffAfter(std::chrono::seconds delay) override;
  bool cancelPowerOff() override;
  bool suspend() override;
  bool hibernate() override;
  // logind's CanPowerOff, CanSuspend or CanHibernate answers "yes" ("challenge" would ask for a
  // password, which our requests never do; "no" and "na" refuse).
  bool allows(PowerAction action) override;
};

}  // namespace tw
