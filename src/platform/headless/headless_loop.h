#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/ui_loop.h"

namespace tw {

// The user-interface loop of the headless front end: posted tasks and timers run one at a time
// on the thread that calls run().
class HeadlessLoop : public UiLoop {
 public:
  void post(std::function<void()> task) override;
  void startTimer(std::chrono::milliseconds period, std::function<void()> onTick) override;
  void quit() override;

  // Runs tasks and timers until quit(). Tasks posted before run() wait for it.
  void run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point due;
    std::function<void()> onTick;
  };

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Timer> timers_;
  bool quitting_ = false;
};

}  // namespace tw
