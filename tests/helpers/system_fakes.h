#pragma once

#include <chrono>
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
  bool launch(const char* id) override {
    std::lock_guard<std::mutex> hold(lock_);
    launches_.emplace_back(id);
    return !launches_.back().empty() &&
           (launches_.back() == mediaPlayer || launches_.back() == mediaCenter);
  }

  std::vector<std::string> launches() {
    std::lock_guard<std::mutex> hold(lock_);
    return launches_;
  }
  std::string mediaPlayer = "player.desktop";
  std::string mediaCenter = "center.desktop";

 private:
  std::mutex lock_;
  std::vector<std::string> launches_;
};

}  // namespace tw::test
