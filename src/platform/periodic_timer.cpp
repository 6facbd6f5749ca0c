#include "platform/periodic_timer.h"

#include <time.h>

#include <cerrno>
#include <system_error>

namespace tw {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Farther behind than this and the timer re-anchors instead of catching up.
constexpr int64_t kMaxLagNanos = 100'000'000;

int64_t toNanos(const timespec& t) {
  return t.tv_sec * kNanosPerSecond + t.tv_nsec;
}

timespec fromNanos(int64_t nanos) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  t.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return t;
}

int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return toNanos(now);
}

}  // namespace

bool PeriodicTimer::start(std::chrono::nanoseconds period, std::function<void()> onTick) {
  if (thread_.joinable()) return false;
  onTick_ = std::move(onTick);
  stopping_ = false;
  try {
    thread_ = std::thread([this, period] { run(period); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PeriodicTimer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void PeriodicTimer::run(std::chrono::nanoseconds period) {
  const int64_t step = period.count();
  int64_t deadline = monotonicNow() + step;
  while (!stopping_.load(std::memory_order_relaxed)) {
    timespec when = fromNanos(deadline);
    int rc;
    do {
      rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
    } while (rc == EINTR && !stopping_.load(std::memory_order_relaxed));
    if (stopping_.load(std::memory_order_relaxed)) break;
    onTick_();
    deadline += step;
    int64_t now = monotonicNow();
    if (now - deadline > kMaxLagNanos) deadline = now + step;
  }
}

}  // namespace tw
