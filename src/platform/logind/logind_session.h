#pragma once

#include <atomic>
#include <thread>

#include "platform/session_watch.h"

namespace tw {

// Our session through systemd-logind on the system bus: the session behind
// /org/freedesktop/login1/session/auto (the caller's own, or the user's display session for a
// program outside any session), its Active and LockedHint properties, followed by their
// PropertiesChanged signals on a thread and a bus connection of its own.
class LogindSession : public SessionWatch {
 public:
  LogindSession() = default;
  ~LogindSession() override;
  LogindSession(const LogindSession&) = delete;
  LogindSession& operator=(const LogindSession&) = delete;

  bool start(std::function<void(SessionState)> changed) override;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tw
