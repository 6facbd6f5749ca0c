#pragma once

#include <atomic>
#include <functional>

#include "platform/pulse/pulse_context.h"
#include "platform/writable_watch.h"

namespace tw {

// The writable watch on the audio layer's main loop, the loop that runs the loopback capture
// passes and so sends most of the records: the pass that finds the socket full leaves the rest
// in the writer's queue, and this loop drains it when the socket has room. A watch asked for on
// another thread (the watchdog's silent frame, a reply) reaches the loop through an eventfd,
// so that the caller never takes the loop's lock while it holds a lock of its own.
class PulseWritableWatch : public WritableWatch {
 public:
  explicit PulseWritableWatch(PulseContext& context) : context_(context) {}
  ~PulseWritableWatch() override;
  PulseWritableWatch(const PulseWritableWatch&) = delete;
  PulseWritableWatch& operator=(const PulseWritableWatch&) = delete;

  void setDrain(std::function<bool()> drain) override;
  void watch(int socket) override;
  void unwatch() override;

 private:
  // Main loop's thread, lock held: the socket's event as `wanted_` says.
  void applyLocked();
  static void onKick(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags,
                     void* self);
  static void onWritable(pa_mainloop_api* api, pa_io_event* event, int fd,
                         pa_io_event_flags_t flags, void* self);

  PulseContext& context_;
  std::function<bool()> drain_;
  int kickFd_ = -1;
  pa_io_event* kickEvent_ = nullptr;
  std::atomic<int> wanted_{-1};  // the socket to watch; -1: none
  // Main loop's lock.
  int watched_ = -1;
  pa_io_event* socketEvent_ = nullptr;
};

}  // namespace tw
