#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clipboard.h"

namespace tw {

// The system clipboard's text as CF_UNICODETEXT. The clipboard is opened by a hidden
// message-only window on a thread of its own, which keeps handling the window's messages for as
// long as it owns the clipboard: the system sends the owner WM_DESTROYCLIPBOARD when another
// program empties the clipboard, and that program waits until the owner has answered.
// placeText() hands the text to that thread and waits for the outcome, `wait` at most.
class Win32Clipboard : public Clipboard {
 public:
  explicit Win32Clipboard(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  ~Win32Clipboard() override;
  Win32Clipboard(const Win32Clipboard&) = delete;
  Win32Clipboard& operator=(const Win32Clipboard&) = delete;

  bool placeText(const char16_t* units, size_t count) override;
  void stopWaiting() override;

 private:
  struct Placement;
  void run();
  void placeWaiting();

  std::chrono::milliseconds wait_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;    // under lock_: the thread has made its window (or failed to)
  bool stopped_ = false;  // under lock_
  HWND window_ = nullptr;
  std::deque<std::shared_ptr<Placement>> waiting_;  // under lock_
  std::thread thread_;
};

}  // namespace tw
