#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tw {

// What a tick timer drives: a count of fixed ticks of which only a few have work to do.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // How many ticks from now the next one with work is (at least 1).
  virtual uint32_t ticksToNextWork() const = 0;
  // `ticks` ticks have passed; the source does what each of them would have done, in order.
  virtual void advance(uint32_t ticks) = 0;
};

// The monotonic clock the timer sleeps on; a test hands in one of its own.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual int64_t nowNanos() = 0;
  // Sleeps until `deadlineNanos` or until `wake` is notified with `stopping` true; false if
  // stopped. `lock` holds the mutex that `wake` uses.
  virtual bool sleepUntil(int64_t deadlineNanos, std::unique_lock<std::mutex>& lock,
                          std::condition_variable& wake, const bool& stopping) = 0;
};

// A periodic tick count on a thread of its own that wakes only at the ticks where its source has
// work: it sleeps to the absolute deadline of that tick on the monotonic clock, so the count does
// not drift with the callback's run time, and an idle source costs no wake-ups in between. If
// the thread falls far behind (the machine was suspended, say) it counts on from now instead of
// firing a burst of catch-up work.
class PeriodicTimer {
 public:
  // `clock` replaces the monotonic clock (tests); it must outlive the timer.
  explicit PeriodicTimer(TickClock* clock = nullptr);
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts counting ticks of `period` for `source`, the first tick one period from now. Returns
  // false if the thread could not be created.
  bool start(std::chrono::nanoseconds period, TickSource& source);

  // Ends the thread and waits for it (it is woken, not waited out); no work runs after stop().
  void stop();

  // --- One step of the thread, for tests that drive the timer on their own thread with their own
  // clock: anchors the count at the clock's now on the first call, then sleeps to the next tick
  // with work and advances the source to it. False once stopped.
  bool step(std::chrono::nanoseconds period, TickSource& source);

 private:
  void run(std::chrono::nanoseconds period, TickSource& source);

  TickClock* clock_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool anchored_ = false;
  int64_t deadline_ = 0;  // of the last tick counted
  std::thread thread_;
};

}  // namespace tw
