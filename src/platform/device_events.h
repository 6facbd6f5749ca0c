#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tw {

// The events of a capture device (its stream ended, say), queued by the thread that meets them
// for the thread that handles them: the handler is called after each post, outside the lock, to
// say that one waits, and next() takes them one at a time.
class DeviceEvents {
 public:
  void setHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
  }

  void post(int code) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(code);
      handler = handler_;
    }
    if (handler) handler();
  }

  bool next(int& code) {
    std::lock_guard<std::mutex> hold(lock_);
    if (events_.empty()) return false;
    code = events_.front();
    events_.pop_front();
    return true;
  }

 private:
  std::mutex lock_;
  std::deque<int> events_;
  std::function<void()> handler_;
};

}  // namespace tw
