#include "link/system_actions.h"

#include "platform/debug_log.h"

namespace tw {

void SystemActions::launch(Launches& launches, const char* id, const char* what) {
  std::lock_guard<std::mutex> hold(launchLock_);
  if (launches.last && launches.last->running()) {
    debugPrintf("%s not started: the one started last is still running\n", what);
    return;
  }
  const Clock::time_point now = now_();
  if (launches.lastTry && now - *launches.lastTry < kLaunchInterval) {
    debugPrintf("%s not started: one was started less than %lld s ago\n", what,
                static_cast<long long>(kLaunchInterval.count()));
    return;
  }
  launches.lastTry = now;
  launches.last = launcher_.launch(id);
}

}  // namespace tw
