/*
 * Drives a TickSource from a thread that repeats step(): ask how many ticks remain until there is
 * work, sleep to that deadline, then advance the source by as many. One mutex guards the stop
 * mark, the anchor and the deadline; the sleep gives it up while waiting, which is how stop() gets
 * in.
 */
#include "platform/periodic_timer.h"

#include <algorithm>
#include <system_error>

namespace tw {
namespace {

// Farther behind than this and the timer re-anchors instead of catching up.
constexpr int64_t kMaxLagNanos = 100'000'000;

// The monotonic clock; the condition variable's absolute wait on it is interrupted by stop().
class MonotonicClock : public TickClock {
 public:
  int64_t nowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool sleepUntil(int64_t deadlineNanos, std::unique_lock<std::mutex>& lock,
                  std::condition_variable& wake, const bool& stopping) override {
    std::chrono::steady_clock::time_point when{std::chrono::nanoseconds(deadlineNanos)};
    // The predicate sends a spurious wake-up back to sleep; a deadline already past returns at
    // once.
    wake.wait_until(lock, when, [&] { return stopping; });
    return !stopping;
  }
};

MonotonicClock& monotonicClock() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace

PeriodicTimer::PeriodicTimer(TickClock* clock) : clock_(clock ? clock : &monotonicClock()) {}

bool PeriodicTimer::start(std::chrono::nanoseconds period, TickSource& source) {
  // A timer that was started needs a stop() before it can start again, since only the join there
  // makes the thread unjoinable.
  if (thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
    // A restart must not count from the deadline of the earlier run.
    anchored_ = false;
  }
  try {
    // The source is held by reference and must live until stop() has returned.
    thread_ = std::thread([this, period, &source] { run(period, source); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PeriodicTimer::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, so the change cannot fall between the sleeper's look at the mark and its
    // wait, where the notification would be lost.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PeriodicTimer::step(std::chrono::nanoseconds period, TickSource& source) {
  const int64_t tick = period.count();
  uint32_t ticks = 0;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (stopping_) return false;
    if (!anchored_) {
      deadline_ = clock_->nowNanos();
      anchored_ = true;
    }
    // A source that answers 0 still moves the deadline one tick on.
    ticks = std::max<uint32_t>(1, source.ticksToNextWork());
    int64_t due = deadline_ + static_cast<int64_t>(ticks) * tick;
    if (!clock_->sleepUntil(due, hold, wake_, stopping_)) return false;
    deadline_ = due;
    int64_t now = clock_->nowNanos();
    // With a 10 ms period, 3 ticks and a deadline of 0, the tick is due at 30 ms. Waking at 32 ms
    // keeps 30 as the base, so the delay does not add up; waking at 140 ms is 110 ms late and
    // makes 140 the base.
    if (now - deadline_ > kMaxLagNanos) deadline_ = now;
  }
  // The work runs without the timer's lock, so stop() is never held up behind it.
  source.advance(ticks);
  return true;
}

void PeriodicTimer::run(std::chrono::nanoseconds period, TickSource& source) {
  while (step(period, source)) {
  }
}

}  // namespace tw
