#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/writable_watch.h"

namespace tw {

// The writable watch of the Windows audio layer: a thread of its own that waits in WSAPoll for
// room on the watched socket beside a wake-up socket, and runs the drain there. Core Audio's
// events are handles, which a wait on sockets cannot take (and a socket's own event would make
// it non-blocking for every other user), so the drain does not share the capture's loop; the
// writer it drains takes its own lock, as it does for the watchdog's and the devices' sends.
class WasapiWritableWatch : public WritableWatch {
 public:
  WasapiWritableWatch() = default;
  ~WasapiWritableWatch() override;
  WasapiWritableWatch(const WasapiWritableWatch&) = delete;
  WasapiWritableWatch& operator=(const WasapiWritableWatch&) = delete;

  void setDrain(std::function<bool()> drain) override;
  void watch(int socket) override;
  void unwatch() override;

 private:
  void run();

  std::function<bool()> drain_;
  std::thread thread_;
  int wake_ = -1;
  std::mutex lock_;
  std::condition_variable changed_;
  int wanted_ = -1;        // the socket to watch; -1: none
  uint64_t requests_ = 0;  // unwatch() waits until the thread has seen its request
  uint64_t seen_ = 0;
  bool quit_ = false;
};

}  // namespace tw
