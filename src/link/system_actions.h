#pragma once

#include <chrono>
#include <functional>

#include "core/server_state.h"
#include "platform/power.h"
#include "platform/program_launcher.h"

namespace tw {

// The PC-wide actions a client can ask for: starting the two media programs, shutting down,
// sleeping and hibernating. None reports an outcome to the client: a program that does not start
// or a request the system refuses leaves only the platform layer's debug line. Each returns once
// the platform call has returned, on the control server thread.
class SystemActions {
 public:
  // The shutdown leaves the user this long to see it coming.
  static constexpr std::chrono::seconds kShutDownDelay{10};

  // The programs are the ones named in `state` at start-up (mediaPlayerPath, mediaCenterPath).
  SystemActions(const ServerState& state, Power& power, ProgramLauncher& launcher)
      : state_(state), power_(power), launcher_(launcher) {}

  void launchMediaPlayer() { (void)launcher_.launch(state_.mediaPlayerPath.data()); }
  void launchMediaCenter() { (void)launcher_.launch(state_.mediaCenterPath.data()); }
  // After a shutdown the system took: tells the person at the PC, who may call it off. Set
  // before the control server starts.
  void onShutDownScheduled(std::function<void()> notice) { shutDownNotice_ = std::move(notice); }

  void shutDown() {
    if (power_.powerOffAfter(kShutDownDelay) && shutDownNotice_) shutDownNotice_();
  }
  void suspend() { (void)power_.suspend(); }
  void hibernate() { (void)power_.hibernate(); }

 private:
  const ServerState& state_;
  Power& power_;
  ProgramLauncher& launcher_;
  std::function<void()> shutDownNotice_;
};

}  // namespace tw
