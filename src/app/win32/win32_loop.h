#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/ui_loop.h"

namespace tw {

// The user-interface loop of the windowed program on Windows: the thread's message queue. Posted
// tasks and timers reach a message-only window of the loop's own, so they also run while a modal
// box or dialog runs its own loop. Made on the thread that calls run().
class Win32Loop : public UiLoop {
 public:
  Win32Loop();
  ~Win32Loop() override;
  Win32Loop(const Win32Loop&) = delete;
  Win32Loop& operator=(const Win32Loop&) = delete;

  void post(std::function<void()> task) override;
  void startTimer(std::chrono::milliseconds period, std::function<void()> onTick) override;
  void quit() override;

  // Dispatches messages until quit() (or a WM_QUIT). `isDialogMessage` sees each message first and
  // says whether a modeless dialog took it (keyboard navigation).
  void run(const std::function<bool(MSG&)>& isDialogMessage);

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void runTasks();

  DWORD thread_;  // the loop's thread
  HWND window_ = nullptr;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  std::map<UINT_PTR, std::function<void()>> timers_;  // loop thread only
  UINT_PTR nextTimer_ = 1;
  std::atomic<bool> quitting_{false};
};

}  // namespace tw
