#include "platform/pulse/pulse_context.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <thread>

#include "platform/debug_log.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Pauses between attempts to reach a server that is gone: growing, up to the longest.
constexpr auto kFirstRetryPause = 250ms;
constexpr auto kMaxRetryPause = 2000ms;
// How long a server that lists sinks may name no default sink it shows before the connection is
// made again: growing, up to the longest, while it goes on naming none.
constexpr auto kFirstReconnectPause = 250ms;
constexpr auto kMaxReconnectPause = 2000ms;

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The program's one list of ThreadSanitizer suppressions (a program can have only one).
// libpulse is not built for ThreadSanitizer: the main loop's thread locks a mutex that libpulse
// made on this thread, and the tool, which cannot see libpulse's own ordering, takes the lock's
// first use for a race with its allocation. Only that report is left out: a suppression of the
// whole library would also hide races in our callbacks, which run under its frames.
// GLib's slice allocator, used when GIO reads the desktop entries at start-up, guards itself
// with futexes the tool cannot see either; no callback of ours runs under GLib's frames.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n";
}
#endif

PulseContext::~PulseContext() {
  shutdown();
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool PulseContext::startLoop() {
  if (loopRunning_) return true;
  if (loop_ == nullptr) loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  loopRunning_ = true;
  return true;
}

void PulseContext::shutdown() {
  if (loop_ == nullptr) return;
  {
    PulseLock hold(loop_);
    dropContextLocked();
    listeners_.clear();  // they may go away from here on
  }
  if (loopRunning_) pa_threaded_mainloop_stop(loop_);
  loopRunning_ = false;
}

void PulseContext::setConnectionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(handlerLock_);
  connectionHandler_ = std::move(handler);
}

bool PulseContext::readyLocked() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

const char* PulseContext::errorLocked() const {
  if (context_ == nullptr) return "no connection";
  if (stalled_) return "no answer in time";
  return pa_strerror(pa_context_errno(context_));
}

bool PulseContext::waitLocked(const std::function<bool()>& done, Deadline until) {
  // The server's answers arrive on the main loop's thread; a short sleep between looks bounds
  // the wait even when no signal comes.
  while (!done()) {
    if (stalled_ || std::chrono::steady_clock::now() >= until) {
      markStalledLocked();
      return done();
    }
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(1ms);
    pa_threaded_mainloop_lock(loop_);
  }
  return true;
}

void PulseContext::markStalledLocked() {
  if (stalled_ || context_ == nullptr) return;
  debugOutput("Audio server: no answer; waiting for it without blocking\n");
  stalled_ = true;
  // A connection still being made clears the mark when it is made or fails.
  if (!readyLocked()) return;
  // The first answer of a server that was only slow, or stopped and resumed: the waits may wait
  // again, and what failed meanwhile may be made again.
  auto onAnswer = [](pa_context* context, const pa_server_info*, void* self) {
    auto* owner = static_cast<PulseContext*>(self);
    if (context != owner->context_ || !owner->stalled_) return;
    debugOutput("Audio server: answers again\n");
    owner->stalled_ = false;
    owner->announceAgainLocked();
  };
  if (pa_operation* op = pa_context_get_server_info(context_, onAnswer, this))
    pa_operation_unref(op);
}

bool PulseContext::finishOperationLocked(pa_operation* op, Deadline until) {
  if (op == nullptr) return false;
  bool done =
      waitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, until);
  if (!done) pa_operation_cancel(op);
  bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return completed;
}

void PulseContext::onContextState(pa_context* context, void* self) {
  auto* owner = static_cast<PulseContext*>(self);
  owner->signalLocked();
  if (context != owner->context_) return;
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    owner->contextWasReady_ = true;
    owner->retryPause_ = 0ms;
    owner->stalled_ = false;
    debugPrintf("Audio server: connected to %s\n", nonNull(pa_context_get_server(context)));
    pa_context_set_subscribe_callback(context, &PulseContext::onSubscription, owner);
    if (pa_operation* op =
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                     PA_SUBSCRIPTION_MASK_SINK),
                                 nullptr, nullptr))
      pa_operation_unref(op);
    for (auto* listener : owner->listeners_) listener->contextReady();
    owner->checkUsableLocked();
    return;
  }
  if (PA_CONTEXT_IS_GOOD(state)) return;
  // Lost, or never made: the streams went with it; try again after a pause.
  if (owner->contextWasReady_) {
    debugPrintf("Audio server: connection lost (%s)\n", pa_strerror(pa_context_errno(context)));
    owner->contextWasReady_ = false;
  }
  owner->stalled_ = false;
  for (auto* listener : owner->listeners_) listener->contextLost();
  owner->scheduleRetryLocked();
}

void PulseContext::announceAgainLocked() {
  usableAnnounced_ = false;
  checkUsableLocked();
}

void PulseContext::checkUsableLocked() {
  if (usableAnnounced_ || !readyLocked()) return;
  auto onInfo = [](pa_context* context, const pa_server_info* info, void* self) {
    auto* owner = static_cast<PulseContext*>(self);
    if (context != owner->context_ || owner->usableAnnounced_) return;
    if (info == nullptr || info->default_sink_name == nullptr || info->default_sink_name[0] == 0) {
      owner->defaultSinkMissingLocked();
      return;
    }
    // The default must name a sink that exists: a server still setting itself up names a
    // placeholder that has none (PipeWire until its first sink is made), and a Start on it fails.
    auto onSink = [](pa_context* sinkContext, const pa_sink_info* sink, int eol, void* data) {
      auto* server = static_cast<PulseContext*>(data);
      if (sinkContext != server->context_ || server->usableAnnounced_) return;
      if (eol < 0) server->defaultSinkMissingLocked();
      if (eol != 0 || sink == nullptr) return;
      server->defaultSinkFoundLocked();
      if (sink->monitor_source_name == nullptr || sink->monitor_source_name[0] == 0) return;
      // A server with somewhere to play to: the news, once per connection (and once more after
      // a loopback open that failed, or a server that answers again).
      server->usableAnnounced_ = true;
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> hold(server->handlerLock_);
        handler = server->connectionHandler_;
      }
      if (handler) handler();
    };
    if (pa_operation* op =
            pa_context_get_sink_info_by_name(context, info->default_sink_name, onSink, self))
      pa_operation_unref(op);
  };
  if (pa_operation* op = pa_context_get_server_info(context_, onInfo, this)) pa_operation_unref(op);
}

void PulseContext::defaultSinkMissingLocked() {
  defaultMissing_ = true;
  // One list at a time, and none while a new connection is due anyway.
  if (listing_ || reconnect_ != nullptr || !readyLocked()) return;
  listing_ = true;
  sinksListed_ = 0;
  if (pa_operation* op = pa_context_get_sink_info_list(context_, &PulseContext::onSinkList, this))
    pa_operation_unref(op);
  else
    listing_ = false;
}

void PulseContext::defaultSinkFoundLocked() {
  defaultMissing_ = false;
  reconnectPause_ = 0ms;
  cancelReconnectLocked();
}

void PulseContext::onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* self) {
  auto* owner = static_cast<PulseContext*>(self);
  if (context != owner->context_) return;
  if (eol == 0) {
    if (info != nullptr) ++owner->sinksListed_;
    return;
  }
  owner->listing_ = false;
  // A server without sinks tells of the first one that comes; one with sinks may not tell of
  // its default.
  if (eol < 0 || owner->sinksListed_ == 0 || !owner->defaultMissing_ ||
      owner->reconnect_ != nullptr)
    return;
  owner->reconnectPause_ = owner->reconnectPause_ == 0ms
                               ? kFirstReconnectPause
                               : std::min(owner->reconnectPause_ * 2, kMaxReconnectPause);
  auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(owner->reconnectPause_).count());
  owner->reconnect_ =
      pa_context_rttime_new(context, pa_rtclock_now() + usec, &PulseContext::onReconnect, owner);
}

void PulseContext::cancelReconnectLocked() {
  if (reconnect_ == nullptr) return;
  pa_threaded_mainloop_get_api(loop_)->time_free(reconnect_);
  reconnect_ = nullptr;
}

void PulseContext::onReconnect(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                               void* self) {
  auto* owner = static_cast<PulseContext*>(self);
  api->time_free(event);
  owner->reconnect_ = nullptr;
  if (!owner->defaultMissing_ || !owner->readyLocked()) return;
  for (auto* listener : owner->listeners_)
    if (listener->holdsStreamLocked()) return;
  debugPrintf("Audio server: sinks listed (%u) but no default sink for %lld ms; connecting again\n",
              owner->sinksListed_, static_cast<long long>(owner->reconnectPause_.count()));
  // The new connection's readiness asks for the default again; a refusal fails it, and its state
  // callback schedules the next try.
  owner->newContextLocked();
}

void PulseContext::scheduleRetryLocked() {
  if (retry_ != nullptr || context_ == nullptr) return;
  retryPause_ = retryPause_ == 0ms ? kFirstRetryPause : std::min(retryPause_ * 2, kMaxRetryPause);
  auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(retryPause_).count());
  retry_ = pa_context_rttime_new(context_, pa_rtclock_now() + usec, &PulseContext::onRetry, this);
}

void PulseContext::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                           void* self) {
  auto* owner = static_cast<PulseContext*>(self);
  api->time_free(event);
  owner->retry_ = nullptr;
  owner->newContextLocked();
}

void PulseContext::dropContextLocked() {
  if (retry_ != nullptr) {
    pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
    retry_ = nullptr;
  }
  cancelReconnectLocked();
  defaultMissing_ = false;
  listing_ = false;
  for (auto* listener : listeners_) listener->contextDropped();
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  contextWasReady_ = false;
  usableAnnounced_ = false;
  stalled_ = false;
}

bool PulseContext::newContextLocked() {
  dropContextLocked();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tidewhisper");
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseContext::onContextState, this);
  // Never start a daemon of our own: a desktop without an audio server simply has none. A
  // refusal here has already failed the context, whose state callback schedules the next try.
  return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseContext::connectLocked(Deadline until) {
  if (readyLocked()) return true;
  // A context still connecting (a retry under way) is waited for; a failed one is replaced now.
  if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    if (!newContextLocked()) {
      debugPrintf("Audio server: none reachable (%s)\n", errorLocked());
      return false;
    }
  }
  pa_context* context = context_;
  waitLocked(
      [this, context] {
        if (context_ != context) return true;
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      until);
  bool ready = readyLocked();
  if (!ready) debugPrintf("Audio server: none reachable (%s)\n", errorLocked());
  return ready;
}

void PulseContext::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                  uint32_t index, void* self) {
  auto* owner = static_cast<PulseContext*>(self);
  if (context != owner->context_) return;
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A server that came up without a default sink (or with a placeholder) has one now, perhaps.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW))
    owner->checkUsableLocked();
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    for (auto* listener : owner->listeners_) listener->serverChanged();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (auto* listener : owner->listeners_) listener->sinkRemoved(index);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW) {
    for (auto* listener : owner->listeners_) listener->sinkAdded();
  }
}

void disconnectStreamLocked(pa_stream* stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
    // The server has not answered for it yet, and it cannot be disconnected before: unreferenced
    // as it is, it would stay open on the server for the life of the connection. It keeps our
    // reference until the answer comes, then disconnects and lets go by itself.
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void*) {
          pa_stream_state_t state = pa_stream_get_state(s);
          if (state == PA_STREAM_READY) {
            pa_stream_disconnect(s);
          } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_unref(s);
          }
        },
        nullptr);
    return;
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace tw
