#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/power.h"
#include "platform/program_launcher.h"

namespace tw::test {

// Records every power request as one line ("powerOffAfter 10", "cancelPowerOff", "suspend",
// "hibernate") and
// answers with `accept`.
class FakePower : public Power {
 public:
  bool powerOffAfter(std::chrono::seconds delay) override {
    return note("powerOffAfter " + std::to_string(delay.count()));
  }
  bool cancelPowerOff() override { return note("cancelPowerOff"); }
  bool suspend() override { return note("suspend"); }
  bool hibernate() override { return note("hibernate"); }
  bool allows(PowerAction action) override {
    std::lock_guard<std::mutex> hold(lock_);
    return std::find(refused.begin(), refused.end(), action) == refused.end();
  }
  // The actions allows() says no to. Set before the code under test runs.
  std::vector<PowerAction> refused;

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  bool accept = true;

 private:
  bool note(std::string call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
    return accept;
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Knows the programs it is given; records every launch by the id asked for.
class FakeLauncher : public ProgramLauncher {
 public:
  std::string findMediaPlayer() override { return mediaPlayer; }
  std::string findMediaCenter() override { return mediaCenter; }
  // A known program starts and runs until the test ends it (`running` of its launch, shared).
  std::unique_ptr<StartedProgram> launch(const char* id) override {
    std::lock_guard<std::mutex> hold(lock_);
    launches_.emplace_back(id);
    if (launches_.back().empty() ||
        (launches_.back() != mediaPlayer && launches_.back() != mediaCenter))
      return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(startRunning);
    running_.push_back(flag);
    return std::make_unique<Program>(flag);
  }
  // Ends every program started so far.
  void endAll() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& flag : running_) *flag = false;
  }

  std::vector<std::string> launches() {
    std::lock_guard<std::mutex> hold(lock_);
    return launches_;
  }
  std::string mediaPlayer = "player.desktop";
  std::string mediaCenter = "center.desktop";
  bool startRunning = false;  // a program started ends at once unless set

 private:
  class Program : public StartedProgram {
   public:
    explicit Program(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}
    bool running() override { return *running_; }

   private:
    std::shared_ptr<std::atomic<bool>> running_;
  };
  std::mutex lock_;
  std::vector<std::string> launches_;
  std::vector<std::shared_ptr<std::atomic<bool>>> running_;
};

}  // namespace tw::test
