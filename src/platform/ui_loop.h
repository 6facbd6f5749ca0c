#pragma once

#include <chrono>
#include <functional>

namespace tw {

// The user-interface thread's event loop: the only thread that touches the windows. Other threads
// reach it with post(); timers run their callbacks on it.
class UiLoop {
 public:
  virtual ~UiLoop() = default;

  // Queues `task` to run on the loop's thread. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;

  // Calls `onTick` on the loop's thread every `period` until the loop ends. Loop thread only.
  virtual void startTimer(std::chrono::milliseconds period, std::function<void()> onTick) = 0;

  // Ends the loop's run once the current task returns. Safe from any thread.
  virtual void quit() = 0;
};

}  // namespace tw
