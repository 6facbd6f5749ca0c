#include "stream/silence_watchdog.h"

#include <algorithm>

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

uint32_t SilenceWatchdog::ticksToNextWork() const {
  uint32_t toMultiple = kLookEvery - ticks_ % kLookEvery;
  // The count wraps to 0, itself a multiple of 250, before the next multiple below 2^32.
  uint32_t toWrap = 0u - ticks_;
  return ticks_ != 0 && toWrap < toMultiple ? toWrap : toMultiple;
}

void SilenceWatchdog::advance(uint32_t ticks) {
  while (ticks > 0) {
    uint32_t quiet = std::min(ticks, ticksToNextWork()) - 1;  // ticks that only count
    ticks_ += quiet;
    ticks -= quiet;
    onTick();
    --ticks;
  }
}

}  // namespace tw
