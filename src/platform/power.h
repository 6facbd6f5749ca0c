#pragma once

#include <chrono>

namespace tw {

// The power actions, as a client may be offered them.
enum class PowerAction { kPowerOff, kSuspend, kHibernate };

// The machine's power state, as the client's system records ask to change it. Each call returns
// once the system has taken or refused the request (a refusal, a missing service or a bus that
// cannot be reached is written to the debug output and otherwise has no effect). The caller
// carries on either way. Called on the control server thread.
class Power {
 public:
  virtual ~Power() = default;

  // Powers the machine off once `delay` has passed, leaving the session's programs to close as
  // the system does at a shutdown.
  virtual bool powerOffAfter(std::chrono::seconds delay) = 0;
  // Calls off a power-off that powerOffAfter() scheduled and that has not begun. Any thread.
  virtual bool cancelPowerOff() = 0;
  // Sleep and hibernation, without asking the user for credentials.
  virtual bool suspend() = 0;
  virtual bool hibernate() = 0;

  // Whether the system would carry `action` out for this user now, without asking for
  // credentials: what a client is offered. Bounded as the requests are. A platform that cannot
  // tell says yes, and the request itself is then the test.
  virtual bool allows(PowerAction /*action*/) { return true; }
};

}  // namespace tw
