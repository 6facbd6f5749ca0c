#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tw {

// A periodic callback on a thread of its own, paced by absolute deadlines on the monotonic clock
// (one clock_nanosleep per deadline), so the period does not drift with the callback's run time.
// If the thread falls far behind (the machine was suspended, say) it starts counting afresh from
// now instead of firing a burst of catch-up calls.
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts calling `onTick` every `period`, the first call one period from now. Returns false if
  // the thread could not be created.
  bool start(std::chrono::nanoseconds period, std::function<void()> onTick);

  // Ends the thread and waits for it; no callback runs after stop() returns.
  void stop();

 private:
  void run(std::chrono::nanoseconds period);

  std::function<void()> onTick_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tw
