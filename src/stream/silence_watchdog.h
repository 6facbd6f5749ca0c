#pragma once

#include <cstdint>

#include "core/server_state.h"
#include "platform/periodic_timer.h"
#include "stream/stream_packetizer.h"

namespace tw {

// Keeps a listening client's stream alive while capture produces nothing: called once per
// millisecond, it looks every 250 calls whether the capture path has produced sample frames since
// its last look, sends one silent frame if not, and clears its count once every 1000 calls.
// Time is the number of calls, so a test drives it by calling onTick() directly. As a tick source
// it tells its timer that only every 250th tick has work, so the timer sleeps in between.
class SilenceWatchdog : public TickSource {
 public:
  static constexpr uint32_t kLookEvery = 250;
  static constexpr uint32_t kClearEvery = 1000;

  SilenceWatchdog(ServerState& state, StreamPacketizer& packetizer)
      : state_(state), packetizer_(packetizer) {}

  // One timer callback. Runs on the timer's own thread.
  void onTick();

  // The next tick that looks, clears or wraps to 0 (a multiple of 250 either way).
  uint32_t ticksToNextWork() const override;
  // Exactly what `ticks` calls of onTick() do; the ticks in between only count.
  void advance(uint32_t ticks) override;

  uint32_t ticks() const { return ticks_; }

 private:
  ServerState& state_;
  StreamPacketizer& packetizer_;
  uint32_t ticks_ = 0;
  int32_t lastSeen_ = 0;
};

}  // namespace tw
