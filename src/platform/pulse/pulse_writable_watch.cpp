#include "platform/pulse/pulse_writable_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tw {

PulseWritableWatch::~PulseWritableWatch() {
  if (context_.loop() != nullptr && kickEvent_ != nullptr) {
    PulseLock hold(context_.loop());
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_.loop());
    if (socketEvent_ != nullptr) api->io_free(socketEvent_);
    api->io_free(kickEvent_);
  }
  if (kickFd_ >= 0) ::close(kickFd_);
}

void PulseWritableWatch::setDrain(std::function<bool()> drain) {
  drain_ = std::move(drain);
  if (kickFd_ >= 0 || !context_.startLoop()) return;
  kickFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (kickFd_ < 0) return;
  PulseLock hold(context_.loop());
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_.loop());
  kickEvent_ = api->io_new(api, kickFd_, PA_IO_EVENT_INPUT, &PulseWritableWatch::onKick, this);
}

void PulseWritableWatch::watch(int socket) {
  if (kickEvent_ == nullptr) return;  // no loop: the writer's next send drains instead
  wanted_ = socket;
  if (pa_threaded_mainloop_in_thread(context_.loop())) {
    applyLocked();
    return;
  }
  uint64_t one = 1;
  (void)!::write(kickFd_, &one, sizeof(one));
}

void PulseWritableWatch::unwatch() {
  wanted_ = -1;
  if (kickEvent_ == nullptr) return;
  PulseLock hold(context_.loop());
  applyLocked();
}

void PulseWritableWatch::applyLocked() {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_.loop());
  int socket = wanted_.load();
  if (socket != watched_ && socketEvent_ != nullptr) {
    api->io_free(socketEvent_);
    socketEvent_ = nullptr;
    watched_ = -1;
  }
  if (socket < 0) return;
  if (socketEvent_ == nullptr) {
    socketEvent_ =
        api->io_new(api, socket, PA_IO_EVENT_OUTPUT, &PulseWritableWatch::onWritable, this);
    watched_ = socketEvent_ != nullptr ? socket : -1;
  } else {
    api->io_enable(socketEvent_, PA_IO_EVENT_OUTPUT);
  }
}

void PulseWritableWatch::onKick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t,
                                void* self) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof(count));
  static_cast<PulseWritableWatch*>(self)->applyLocked();
}

void PulseWritableWatch::onWritable(pa_mainloop_api* api, pa_io_event* event, int,
                                    pa_io_event_flags_t, void* self) {
  auto* owner = static_cast<PulseWritableWatch*>(self);
  // Nothing waits any more (or the connection broke): quiet until the next watch().
  if (!owner->drain_ || !owner->drain_()) api->io_enable(event, PA_IO_EVENT_NULL);
}

}  // namespace tw
