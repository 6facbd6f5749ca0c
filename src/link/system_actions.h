#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/server_state.h"
#include "platform/power.h"
#include "platform/program_launcher.h"

namespace tw {

// What came of a system action, for a client that can be told (the web page; the handheld's
// records have no reply for it).
enum class ActionOutcome {
  kDone,            // the program started; the system took the power request
  kNotOffered,      // this PC has no such program
  kAlreadyRunning,  // the program started last is still running: nothing started
  kTooSoon,         // one was started less than kLaunchInterval ago: nothing started
  kFailed,          // the program could not be started
  kRefused,         // the system refused the power request (or could not be asked)
};

// The PC-wide actions a client can ask for: starting the two media programs, shutting down,
// sleeping and hibernating. Each returns what came of it once the platform call has returned,
// on the control server thread; the platform layer's debug line says why it failed.
class SystemActions {
 public:
  // The shutdown leaves the user this long to see it coming.
  static constexpr std::chrono::seconds kShutDownDelay{10};

  // A second launch of the same program within this time starts nothing.
  static constexpr std::chrono::seconds kLaunchInterval{2};
  using Clock = std::chrono::steady_clock;

  // The programs are the ones named in `state` at start-up (mediaPlayerPath, mediaCenterPath).
  // `now` tells the time for the launch limit.
  SystemActions(const ServerState& state, Power& power, ProgramLauncher& launcher,
                std::function<Clock::time_point()> now = Clock::now)
      : state_(state), power_(power), launcher_(launcher), now_(std::move(now)) {}

  // Each starts its program unless the one it started last is still running, or it started one
  // less than kLaunchInterval ago (a debug line then): a loop of records starts one program.
  // Both doors call them, each on its own thread: the check and the start are one step.
  ActionOutcome launchMediaPlayer() {
    return launch(player_, state_.mediaPlayerPath.data(), "Media player");
  }
  ActionOutcome launchMediaCenter() {
    return launch(center_, state_.mediaCenterPath.data(), "Media center");
  }
  // After a shutdown the system took: tells the person at the PC, who may call it off, which
  // device asked (empty: unknown). Set before the control server starts.
  using ShutDownNotice = std::function<void(const std::string& requester)>;
  void onShutDownScheduled(ShutDownNotice notice) { shutDownNotice_ = std::move(notice); }

  // `requester` names the device that asked, for the notice.
  ActionOutcome shutDown(const std::string& requester) {
    if (!power_.powerOffAfter(kShutDownDelay)) return ActionOutcome::kRefused;
    if (shutDownNotice_) shutDownNotice_(requester);
    return ActionOutcome::kDone;
  }
  ActionOutcome suspend() {
    return power_.suspend() ? ActionOutcome::kDone : ActionOutcome::kRefused;
  }
  ActionOutcome hibernate() {
    return power_.hibernate() ? ActionOutcome::kDone : ActionOutcome::kRefused;
  }

  // What this PC can do for a client now: the media programs that were found at start-up, and
  // the power actions the system allows (asked of it at each call, which may block as long as a
  // power request). Any thread.
  struct Offers {
    bool mediaPlayer = false;
    bool mediaCenter = false;
    bool shutDown = false;
    bool suspend = false;
    bool hibernate = false;
  };
  Offers offers() {
    return {state_.mediaPlayerPath[0] != '\0', state_.mediaCenterPath[0] != '\0',
            power_.allows(PowerAction::kPowerOff), power_.allows(PowerAction::kSuspend),
            power_.allows(PowerAction::kHibernate)};
  }

 private:
  // What one launch code started last, and when it last tried.
  struct Launches {
    std::unique_ptr<StartedProgram> last;
    std::optional<Clock::time_point> lastTry;
  };
  ActionOutcome launch(Launches& launches, const char* id, const char* what);

  const ServerState& state_;
  Power& power_;
  ProgramLauncher& launcher_;
  std::function<Clock::time_point()> now_;
  std::mutex launchLock_;  // around every launch, its check included
  Launches player_;
  Launches center_;
  ShutDownNotice shutDownNotice_;
};

}  // namespace tw
