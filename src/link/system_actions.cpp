#include "link/system_actions.h"

#include "platform/debug_log.h"

namespace tw {

ActionOutcome SystemActions::launch(Launches& launches, const char* id, const char* what) {
  // No program: the launcher says so in its own line (at most one per interval, as any launch).
  const bool none = id[0] == '\0';
  std::lock_guard<std::mutex> hold(launchLock_);
  if (launches.last && launches.last->running()) {
    debugPrintf("%s not started: the one started last is still running\n", what);
    return none ? ActionOutcome::kNotOffered : ActionOutcome::kAlreadyRunning;
  }
  const Clock::time_point now = now_();
  if (launches.lastTry && now - *launches.lastTry < kLaunchInterval) {
    debugPrintf("%s not started: one was started less than %lld s ago\n", what,
                static_cast<long long>(kLaunchInterval.count()));
    return none ? ActionOutcome::kNotOffered : ActionOutcome::kTooSoon;
  }
  launches.lastTry = now;
  launches.last = launcher_.launch(id);
  if (launches.last) return ActionOutcome::kDone;
  return none ? ActionOutcome::kNotOffered : ActionOutcome::kFailed;
}

}  // namespace tw
