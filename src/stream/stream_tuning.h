#pragma once

#include <atomic>
#include <cstdint>

#include "core/server_state.h"

namespace tw {

// Lowers `counter` by one if it is above zero, as one atomic step: a clear made meanwhile by the
// control server is never undone and the counter never wraps below zero.
inline bool decrementIfPositive(std::atomic<uint32_t>& counter) {
  uint32_t value = counter.load();
  while (value > 0) {
    if (counter.compare_exchange_weak(value, value - 1)) return true;
  }
  return false;
}

// The stretch or shrink of one capture hand-over: -1 while frames are to be dropped (dropping
// wins when both counters are set), else +1 while frames are to be added, else 0. Consumes one
// unit of the counter it used.
inline int32_t takeStreamAdjust(ServerState& state) {
  if (decrementIfPositive(state.framesToDrop)) return -1;
  if (decrementIfPositive(state.framesToAdd)) return +1;
  return 0;
}

}  // namespace tw
