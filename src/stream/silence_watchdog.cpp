#include "stream/silence_watchdog.h"

#include "platform/debug_log.h"

namespace tw {

void SilenceWatchdog::onTick() {
  ++ticks_;  // wraps after 2^32 calls; the looks go on at every multiple of 250
  if (ticks_ % kLookEvery == 0 && state_.streamEnabled.load() == 1 &&
      state_.clientConnected.load() == 1) {
    int32_t captured = state_.capturedFrames.load();
    if (captured == lastSeen_) {
      packetizer_.sendSilentFrame();
      debugOutput("Send silent packet\n");
    } else {
      lastSeen_ = captured;
    }
  }
  if (ticks_ % kClearEvery == 0) {
    lastSeen_ = 0;
    state_.capturedFrames = 0;
  }
}

}  // namespace tw
