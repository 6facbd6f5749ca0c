#include "platform/win32/wasapi_writable_watch.h"

#include <winsock2.h>

#include <system_error>

#include "platform/sockets.h"

namespace tw {
namespace {

SOCKET handle(int socket) {
  return static_cast<SOCKET>(static_cast<intptr_t>(socket));
}

}  // namespace

WasapiWritableWatch::~WasapiWritableWatch() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    signalWakeEvent(wake_);
    thread_.join();
  }
  if (wake_ >= 0) closeWakeEvent(wake_);
}

void WasapiWritableWatch::setDrain(std::function<bool()> drain) {
  drain_ = std::move(drain);
  if (wake_ >= 0) return;
  wake_ = openWakeEvent();
  if (wake_ < 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    closeWakeEvent(wake_);
    wake_ = -1;
  }
}

void WasapiWritableWatch::watch(int socket) {
  if (!thread_.joinable()) return;  // no thread: the writer's next send drains instead
  {
    std::lock_guard<std::mutex> hold(lock_);
    wanted_ = socket;
    ++requests_;
  }
  signalWakeEvent(wake_);
}

void WasapiWritableWatch::unwatch() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> hold(lock_);
  wanted_ = -1;
  uint64_t request = ++requests_;
  signalWakeEvent(wake_);
  // The thread may be in the drain, or in a wait that still holds the socket: both end soon (the
  // wake-up ends the wait), and from then on it looks at the socket no more.
  changed_.wait(hold, [&] { return quit_ || seen_ >= request; });
}

void WasapiWritableWatch::run() {
  for (;;) {
    int socket = -1;
    uint64_t request = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (quit_) return;
      socket = wanted_;
      request = requests_;
      seen_ = request;
    }
    changed_.notify_all();
    WSAPOLLFD polls[2] = {{handle(wake_), POLLRDNORM, 0}, {INVALID_SOCKET, POLLWRNORM, 0}};
    ULONG count = 1;
    if (socket >= 0) {
      polls[1].fd = handle(socket);
      count = 2;
    }
    if (::WSAPoll(polls, count, -1) < 0) {
      // The wake-up itself failed: the writer's next send drains from now on.
      if (count == 1) return;
      // The watched socket was closed under the wait: nothing to drain until the next watch().
      std::lock_guard<std::mutex> hold(lock_);
      if (wanted_ == socket && requests_ == request) wanted_ = -1;
      continue;
    }
    if ((polls[0].revents & POLLRDNORM) != 0) {
      char bytes[64];
      while (receiveNow(wake_, bytes, sizeof(bytes)) > 0) {
      }
    }
    if (count == 2 && polls[1].revents != 0) {
      bool more = false;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // An unwatch() or a newer watch() that came meanwhile is seen first.
        if (wanted_ != socket) continue;
      }
      if ((polls[1].revents & (POLLWRNORM | POLLHUP | POLLERR)) != 0 && drain_) more = drain_();
      if (!more) {
        std::lock_guard<std::mutex> hold(lock_);
        // Quiet until the next watch(), unless one came while the drain ran.
        if (wanted_ == socket && requests_ == request) wanted_ = -1;
      }
    }
  }
}

}  // namespace tw
