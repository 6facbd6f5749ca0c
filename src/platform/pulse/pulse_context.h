#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace tw {

// The rules of the main loop, which the connection (PulseContext), the loopback stream
// (PulseLoopback) and the capture-device stream (PulseCaptureDevice) all keep:
//
// 1. One threaded main loop serves every operation. Its thread runs every libpulse callback with
//    the main loop's lock held. A callback records what it learned, signals (the main loop's
//    waiters or one of our condition variables) and may ask the server for more; it never waits.
// 2. Any other thread takes the lock (PulseLock) for the few libpulse calls it makes, and lets go
//    of it before anything that may take time: copying a fragment out is fine, handing audio to
//    someone (who may send it to a slow client) is not.
// 3. Only callers' threads wait for the server, never the main loop's thread, and only in
//    PulseContext::waitLocked, which lets go of the lock while it waits. Every wait ends at the
//    caller's deadline: one call of the layer waits kCallLimit at most in all, so a server that
//    does not answer never freezes the user-interface thread for longer. A wait that runs out
//    marks the server stalled: later waits fail at once until the server answers a probe, and
//    that answer is news for the connection handler, so that what failed meanwhile can be made
//    again.
// 4. Our own mutexes (the wake counters, the event queue, the handlers) are always the inner
//    ones: they are taken with or without the main loop's lock held, and the main loop's lock is
//    never taken while one of them is held.
// 5. A stream's pointer is read and changed only under the lock, and every stream callback first
//    checks that its stream is still the current one: a stream being dropped may still report.

// Holds the main loop's lock for a scope.
class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// What the streams hear of the connection; every call comes with the main loop's lock held.
class PulseContextListener {
 public:
  virtual ~PulseContextListener() = default;
  // A connection became ready.
  virtual void contextReady() {}
  // The connection failed: its streams fail with it (their own callbacks follow this one).
  virtual void contextLost() {}
  // The connection is being dropped by us (replaced, or the layer shuts down): each listener
  // lets go of its streams now.
  virtual void contextDropped() {}
  // The server's settings changed (the default sink among them).
  virtual void serverChanged() {}
  // A sink went away.
  virtual void sinkRemoved(uint32_t /*index*/) {}
  // A sink appeared (perhaps the one the server already names as its default).
  virtual void sinkAdded() {}
  // The listener has a stream on the connection: one that carries a stream is not made again
  // for answers gone stale.
  virtual bool holdsStreamLocked() const { return false; }
};

// The main loop and the one context on it: made on first use, watched, made again after a loss
// with a growing pause, and the connection handler told once per connection as soon as the
// server has a default sink to play to.
//
// PipeWire's pulse server may go on answering one connection with no default sink
// ("@DEFAULT_SINK@"), and send it no news of one, while it lists its sinks there and names the
// default to every connection made since (seen when its first sinks come just after the
// connection). So a default sink that is not found while the server lists sinks makes the
// connection again after a pause (growing, up to the longest, while the default stays missing),
// unless the default is found first or a listener holds a stream on the connection.
class PulseContext {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // The most one call of the layer waits for the server.
  static constexpr std::chrono::milliseconds kCallLimit{1000};
  static Deadline deadline() { return std::chrono::steady_clock::now() + kCallLimit; }

  PulseContext() = default;
  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  // Creates the main loop once and starts it; false if it cannot be made.
  bool startLoop();
  // Drops the connection (the listeners first drop their streams) and stops the main loop. The
  // owner calls it before the listeners go away.
  void shutdown();
  pa_threaded_mainloop* loop() const { return loop_; }
  // Both before the loop starts.
  void addListener(PulseContextListener& listener) { listeners_.push_back(&listener); }
  void setConnectionHandler(std::function<void()> handler);

  // --- With the main loop's lock held.
  pa_context* context() const { return context_; }
  bool readyLocked() const;
  // A ready connection, made or waited for until `until`; false if there is none by then.
  bool connectLocked(Deadline until);
  // Waits, the lock let go meanwhile, until `done` or `until`; true if done. Never called on the
  // main loop's thread.
  bool waitLocked(const std::function<bool()>& done, Deadline until);
  // Waits for `op` to finish, then drops it; true if it completed.
  bool finishOperationLocked(pa_operation* op, Deadline until);
  // The next default sink the server settles on is news again for the connection handler.
  void announceAgainLocked();
  // The server's answers found no default sink: it named none, or one it does not show.
  void defaultSinkMissingLocked();
  // They found it: no new connection is due.
  void defaultSinkFoundLocked();
  // Signals the callers waiting in waitLocked.
  void signalLocked() { pa_threaded_mainloop_signal(loop_, 0); }
  // The server's last error, as text.
  const char* errorLocked() const;

 private:
  bool newContextLocked();
  void dropContextLocked();
  void scheduleRetryLocked();
  void checkUsableLocked();
  void markStalledLocked();

  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* self);
  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                      void* self);
  static void onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* self);
  void cancelReconnectLocked();
  static void onReconnect(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                          void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  bool loopRunning_ = false;
  pa_context* context_ = nullptr;
  bool contextWasReady_ = false;    // the current context has been ready (its loss is news)
  pa_time_event* retry_ = nullptr;  // the next attempt to connect, while none is ready
  std::chrono::milliseconds retryPause_{0};
  bool stalled_ = false;          // a wait ran out; a probe is out to see when the server answers
  bool usableAnnounced_ = false;  // the handler has heard of the current connection
  // A default sink missing on the current connection, and what follows of it.
  bool defaultMissing_ = false;
  bool listing_ = false;      // the server is asked for its sinks
  uint32_t sinksListed_ = 0;  // as far as its list has come
  pa_time_event* reconnect_ = nullptr;
  std::chrono::milliseconds reconnectPause_{0};  // the last one; 0 once the default is found
  std::vector<PulseContextListener*> listeners_;
  std::mutex handlerLock_;
  std::function<void()> connectionHandler_;
};

// Lets go of a stream, main loop's lock held: disconnected now if the server knows it, else as
// soon as the server answers for it. Its callbacks are removed first.
void disconnectStreamLocked(pa_stream* stream);

// The text of a name the server may leave out.
inline const char* nonNull(const char* text) {
  return text ? text : "";
}

}  // namespace tw
