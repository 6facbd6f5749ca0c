#include "platform/headless/headless_loop.h"

namespace tw {

void HeadlessLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void HeadlessLoop::startTimer(std::chrono::milliseconds period, std::function<void()> onTick) {
  std::lock_guard<std::mutex> hold(lock_);
  timers_.push_back(Timer{period, Clock::now() + period, std::move(onTick)});
}

void HeadlessLoop::quit() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    quitting_ = true;
  }
  wake_.notify_one();
}

void HeadlessLoop::run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!quitting_) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      hold.unlock();
      task();
      hold.lock();
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    for (const Timer& t : timers_) next = std::min(next, t.due);
    Clock::time_point now = Clock::now();
    if (next <= now) {
      // Run every timer that is due; a callback may add timers, so work on indices.
      for (size_t i = 0; i < timers_.size() && !quitting_; ++i) {
        if (timers_[i].due > now) continue;
        // Next deadline from the previous one, not from now, so the cadence does not drift; a
        // timer that fell a whole period behind starts again from now.
        timers_[i].due += timers_[i].period;
        if (timers_[i].due <= now) timers_[i].due = now + timers_[i].period;
        auto onTick = timers_[i].onTick;
        hold.unlock();
        onTick();
        hold.lock();
      }
      continue;
    }
    if (next == Clock::time_point::max())
      wake_.wait(hold);
    else
      wake_.wait_until(hold, next);
  }
}

}  // namespace tw
