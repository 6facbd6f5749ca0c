#include "platform/pulse/pulse_audio_server.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/debug_log.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Bound of every wait on the server: connecting, an operation, a stream becoming ready.
constexpr auto kServerTimeout = 5000ms;
// The loopback stream: float32 stereo at the link's rate, in fragments of about the period at
// which the capture thread reads.
constexpr uint32_t kLoopbackRate = 44100;
constexpr uint32_t kLoopbackFrameBytes = 8;
constexpr uint32_t kLoopbackFragmentMs = 10;
// Pauses between attempts to reach a server that is gone: growing, up to the longest.
constexpr auto kFirstRetryPause = 250ms;
constexpr auto kMaxRetryPause = 2000ms;
// Loopback streams that may fail in a row before they are ready (or default sinks that vanish
// while they are asked about) before the layer gives up until the next event.
constexpr int kMaxLoopbackFailures = 3;
// The most the loopback stream may hold for us: what one pass of the capture thread can take.
constexpr uint32_t kLoopbackMaxPendingBytes = 131072;
// The capture-device stream: ~1024-byte fragments, room for 64 of them.
constexpr uint32_t kDeviceFragmentBytes = 1024;
constexpr uint32_t kDeviceBufferBytes = 64 * kDeviceFragmentBytes;

const char* nonNull(const char* text) {
  return text ? text : "";
}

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

// Holds the main loop's lock for a scope.
class PulseAudioServer::Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

PulseAudioServer::PulseAudioServer() = default;

PulseAudioServer::~PulseAudioServer() {
  if (delivery_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(deviceWakeLock_);
      deliveryQuit_ = true;
    }
    deviceWake_.notify_all();
    delivery_.join();
  }
  if (loop_ == nullptr) return;
  {
    Locked hold(loop_);
    loopbackWanted_ = false;
    dropContextLocked();
  }
  if (loopRunning_) pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseAudioServer::startLoop() {
  if (loopRunning_) return true;
  if (loop_ == nullptr) loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  loopRunning_ = true;
  return true;
}

bool PulseAudioServer::waitLocked(const std::function<bool()>& done,
                                  std::chrono::milliseconds timeout) {
  // The server's answers arrive on the main loop's thread, which signals; a short sleep between
  // looks bounds the wait even when no signal comes. Never called on the main loop's thread.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(1ms);
    pa_threaded_mainloop_lock(loop_);
  }
  return true;
}

bool PulseAudioServer::finishOperation(pa_operation* op) {
  if (op == nullptr) return false;
  bool done = waitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                         kServerTimeout);
  if (!done) pa_operation_cancel(op);
  bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return completed;
}

bool PulseAudioServer::corkLocked(pa_stream* stream, bool pause) {
  int success = 0;
  return finishOperation(pa_stream_cork(
             stream, pause ? 1 : 0,
             [](pa_stream*, int ok, void* flag) { *static_cast<int*>(flag) = ok; }, &success)) &&
         success != 0;
}

bool PulseAudioServer::waitStreamReady(pa_stream* stream) {
  waitLocked([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
             kServerTimeout);
  return pa_stream_get_state(stream) == PA_STREAM_READY;
}

void PulseAudioServer::onSuccess(pa_context*, int success, void* flag) {
  *static_cast<int*>(flag) = success;
}

// ---------------------------------------------------------------------------------------------
// The connection: made on first use, watched, and made again after a loss.

void PulseAudioServer::setConnectionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(handlerLock_);
  connectionHandler_ = std::move(handler);
}

void PulseAudioServer::onContextState(pa_context* context, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  pa_threaded_mainloop_signal(server->loop_, 0);
  if (context != server->context_) return;
  pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    server->contextWasReady_ = true;
    server->retryPause_ = 0ms;
    debugPrintf("Audio server: connected to %s\n", nonNull(pa_context_get_server(context)));
    pa_context_set_subscribe_callback(context, &PulseAudioServer::onSubscription, server);
    if (pa_operation* op =
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                     PA_SUBSCRIPTION_MASK_SINK),
                                 nullptr, nullptr))
      pa_operation_unref(op);
    if (server->loopbackWanted_) {
      server->loopbackFailures_ = 0;
      server->followDefaultSinkLocked();
    }
    server->checkUsableLocked();
    return;
  }
  if (PA_CONTEXT_IS_GOOD(state)) return;
  // Lost, or never made: the streams went with it; try again after a pause.
  if (server->contextWasReady_) {
    debugPrintf("Audio server: connection lost (%s)\n", pa_strerror(pa_context_errno(context)));
    server->contextWasReady_ = false;
  }
  server->dropLoopbackStreamLocked();
  server->scheduleRetryLocked();
}

void PulseAudioServer::checkUsableLocked() {
  if (usableAnnounced_ || context_ == nullptr) return;
  auto onInfo = [](pa_context* context, const pa_server_info* info, void* self) {
    auto* server = static_cast<PulseAudioServer*>(self);
    if (context != server->context_ || server->usableAnnounced_ || info == nullptr ||
        info->default_sink_name == nullptr || info->default_sink_name[0] == 0)
      return;
    // The default must name a sink that exists: a server still setting itself up names a
    // placeholder that has none (PipeWire until its first sink is made), and a Start on it fails.
    auto onSink = [](pa_context* sinkContext, const pa_sink_info* sink, int eol, void* data) {
      auto* owner = static_cast<PulseAudioServer*>(data);
      if (eol != 0 || sink == nullptr || sinkContext != owner->context_ ||
          owner->usableAnnounced_ || sink->monitor_source_name == nullptr ||
          sink->monitor_source_name[0] == 0)
        return;
      // A server with somewhere to play to: the news, once per connection (and once more after
      // a loopback open that failed).
      owner->usableAnnounced_ = true;
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> hold(owner->handlerLock_);
        handler = owner->connectionHandler_;
      }
      if (handler) handler();
    };
    if (pa_operation* op =
            pa_context_get_sink_info_by_name(context, info->default_sink_name, onSink, self))
      pa_operation_unref(op);
  };
  if (pa_operation* op = pa_context_get_server_info(context_, onInfo, this)) pa_operation_unref(op);
}

void PulseAudioServer::scheduleRetryLocked() {
  if (retry_ != nullptr || context_ == nullptr) return;
  retryPause_ = retryPause_ == 0ms ? kFirstRetryPause : std::min(retryPause_ * 2, kMaxRetryPause);
  auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(retryPause_).count());
  retry_ =
      pa_context_rttime_new(context_, pa_rtclock_now() + usec, &PulseAudioServer::onRetry, this);
}

void PulseAudioServer::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                               void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  api->time_free(event);
  server->retry_ = nullptr;
  server->newContextLocked();
}

void PulseAudioServer::dropContextLocked() {
  if (retry_ != nullptr) {
    pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
    retry_ = nullptr;
  }
  dropLoopbackStreamLocked();
  releaseDeviceLocked();
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  contextWasReady_ = false;
  usableAnnounced_ = false;
}

bool PulseAudioServer::newContextLocked() {
  dropContextLocked();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tidewhisper");
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseAudioServer::onContextState, this);
  // Never start a daemon of our own: a desktop without an audio server simply has none. A
  // refusal here has already failed the context, whose state callback schedules the next try.
  return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseAudioServer::connectLocked() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  // A context still connecting (a retry under way) is waited for; a failed one is replaced now.
  if (context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    if (!newContextLocked()) {
      debugPrintf("Audio server: none reachable (%s)\n",
                  context_ ? pa_strerror(pa_context_errno(context_)) : "no context");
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
      kServerTimeout);
  bool ready = context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
  if (!ready) {
    debugPrintf("Audio server: none reachable (%s)\n",
                context_ ? pa_strerror(pa_context_errno(context_)) : "no context");
  }
  return ready;
}

bool PulseAudioServer::connected() {
  if (!startLoop()) return false;
  Locked hold(loop_);
  return connectLocked();
}

void PulseAudioServer::onSubscription(pa_context* context, pa_subscription_event_type_t type,
                                      uint32_t index, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  if (context != server->context_) return;
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A server that came up without a default sink (or with a placeholder) has one now, perhaps.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_NEW))
    server->checkUsableLocked();
  if (!server->loopbackWanted_) return;
  // The default sink may have changed, or the recorded sink gone away: look again.
  if ((facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
       index == server->loopbackSinkIndex_)) {
    server->loopbackFailures_ = 0;  // news: worth a few tries again
    server->followDefaultSinkLocked();
  }
}

// ---------------------------------------------------------------------------------------------
// Loopback

void PulseAudioServer::onLoopbackRead(pa_stream*, size_t, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  {
    std::lock_guard<std::mutex> hold(server->readyLock_);
    ++server->readyCount_;
  }
  server->readyWake_.notify_all();
}

void PulseAudioServer::onLoopbackState(pa_stream* stream, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  pa_threaded_mainloop_signal(server->loop_, 0);
  if (stream != server->loopback_) return;
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    server->loopbackWasReady_ = true;
    server->loopbackFailures_ = 0;
    server->applyCorkLocked();  // activity that changed while the stream was being made
    return;
  }
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  bool wasReady = server->loopbackWasReady_;
  server->dropLoopbackStreamLocked();
  // The recorded sink went away under the stream, or before it was ready (a server still setting
  // itself up replaces its placeholder sink): on to the default sink, if the server is up. A
  // stream that keeps failing before it is ready is given up after a few tries.
  if (!wasReady && ++server->loopbackFailures_ > kMaxLoopbackFailures) {
    server->loopbackOpenFailed_ = true;
    return;
  }
  if (server->context_ && pa_context_get_state(server->context_) == PA_CONTEXT_READY)
    server->followDefaultSinkLocked();
}

void PulseAudioServer::followDefaultSinkLocked() {
  if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
  if (pa_operation* op =
          pa_context_get_server_info(context_, &PulseAudioServer::onServerInfo, this))
    pa_operation_unref(op);
}

void PulseAudioServer::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  if (context != server->context_ || !server->loopbackWanted_) return;
  if (info == nullptr || info->default_sink_name == nullptr || info->default_sink_name[0] == 0) {
    debugOutput("Audio server: no default sink\n");
    server->loopbackOpenFailed_ = true;
    pa_threaded_mainloop_signal(server->loop_, 0);
    return;
  }
  if (pa_operation* op = pa_context_get_sink_info_by_name(
          context, info->default_sink_name, &PulseAudioServer::onDefaultSinkInfo, self))
    pa_operation_unref(op);
}

void PulseAudioServer::onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                         void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  if (context != server->context_) return;
  if (eol < 0) {  // the sink went away between the two questions: ask again, a few times
    if (++server->loopbackFailures_ > kMaxLoopbackFailures) {
      debugOutput("Audio server: default sink not found\n");
      server->loopbackOpenFailed_ = true;
      pa_threaded_mainloop_signal(server->loop_, 0);
      return;
    }
    server->followDefaultSinkLocked();
    return;
  }
  if (eol == 0 && info != nullptr) server->recordSinkLocked(*info);
}

void PulseAudioServer::recordSinkLocked(const pa_sink_info& sink) {
  if (!loopbackWanted_) return;
  if (loopback_ != nullptr && sink.index == loopbackSinkIndex_) {
    pa_stream_state_t state = pa_stream_get_state(loopback_);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) return;  // already there
  }
  dropLoopbackStreamLocked();
  if (sink.monitor_source_name == nullptr || sink.monitor_source_name[0] == 0) {
    loopbackOpenFailed_ = true;
    pa_threaded_mainloop_signal(loop_, 0);
    return;
  }

  // Always the link's own rate: the server resamples with a band-limited filter, where dropping
  // frames to reduce the rate would be heard as distortion. Width and channels are converted too.
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.channels = 2;
  sampleSpec.rate = kLoopbackRate;
  loopback_ = pa_stream_new(context_, "Tidewhisper loopback", &sampleSpec, nullptr);
  if (loopback_ == nullptr) {
    loopbackOpenFailed_ = true;
    return;
  }
  pa_stream_set_state_callback(loopback_, &PulseAudioServer::onLoopbackState, this);
  pa_stream_set_read_callback(loopback_, &PulseAudioServer::onLoopbackRead, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof(attr));  // (uint32_t)-1: the server's choice
  // The buffer duration asked for is the least the stream holds. As a cap it would only throw
  // audio away whenever the capture thread is held up for a moment or the server hands over a
  // burst, and it would make nothing faster: the latency follows the fragment size. So the
  // stream may hold as much as one pass of the capture thread drains.
  attr.maxlength = std::max(kLoopbackRate * loopbackBufferMs_ / 1000 * kLoopbackFrameBytes,
                            kLoopbackMaxPendingBytes);
  attr.fragsize = kLoopbackRate * kLoopbackFragmentMs / 1000 * kLoopbackFrameBytes;
  // Not moved by the server when the sink goes away (a headset unplugged): it would carry the
  // stream over to the default input, and the microphone would be heard as the PC's output. The
  // stream fails instead, and this layer moves it to the new default sink's monitor itself.
  loopbackCorked_ = !(loopbackStarted_ && loopbackActive_);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (loopbackCorked_ ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(loopback_, sink.monitor_source_name, &attr, flags) < 0) {
    debugPrintf("Audio server: cannot record %s: %s\n", sink.monitor_source_name,
                pa_strerror(pa_context_errno(context_)));
    dropLoopbackStreamLocked();
    loopbackOpenFailed_ = true;
    return;
  }
  loopbackSinkIndex_ = sink.index;
  loopbackSink_ = nonNull(sink.name);
  if (!loopbackAnnounced_) {
    loopbackAnnounced_ = true;
    debugPrintf("Audio server: loopback of %s (%u Hz) through %s as float32 stereo %u Hz\n",
                loopbackSink_.c_str(), sink.sample_spec.rate, sink.monitor_source_name,
                kLoopbackRate);
  } else {
    debugPrintf("Audio server: loopback moves to %s through %s\n", loopbackSink_.c_str(),
                sink.monitor_source_name);
  }
}

void PulseAudioServer::applyCorkLocked() {
  bool corked = !(loopbackStarted_ && loopbackActive_);
  if (loopback_ == nullptr || pa_stream_get_state(loopback_) != PA_STREAM_READY ||
      corked == loopbackCorked_)
    return;
  loopbackCorked_ = corked;
  if (pa_operation* op = pa_stream_cork(loopback_, corked ? 1 : 0, nullptr, nullptr))
    pa_operation_unref(op);
}

AudioResult PulseAudioServer::loopbackOpen(uint32_t bufferMs) {
  if (!startLoop()) return kAudioFailed;
  Locked hold(loop_);
  loopbackWanted_ = false;
  loopbackStarted_ = false;
  dropLoopbackStreamLocked();
  if (!connectLocked()) return kAudioFailed;

  loopbackWanted_ = true;
  loopbackOpenFailed_ = false;
  loopbackFailures_ = 0;
  loopbackAnnounced_ = false;
  loopbackBufferMs_ = bufferMs;
  followDefaultSinkLocked();
  waitLocked(
      [this] {
        return loopbackOpenFailed_ ||
               (loopback_ != nullptr && pa_stream_get_state(loopback_) == PA_STREAM_READY);
      },
      kServerTimeout);
  if (loopback_ == nullptr || pa_stream_get_state(loopback_) != PA_STREAM_READY) {
    debugPrintf("Audio server: cannot record the default sink: %s\n",
                context_ ? pa_strerror(pa_context_errno(context_)) : "no connection");
    loopbackWanted_ = false;
    dropLoopbackStreamLocked();
    // The handler hears again of the next default sink the server settles on, so that a Start
    // made on its news can be made again then.
    usableAnnounced_ = false;
    return kAudioFailed;
  }
  loopbackFormat_ = AudioFormat{};
  loopbackFormat_.formatTag = AudioFormat::kTagFloat;
  loopbackFormat_.channels = 2;
  loopbackFormat_.samplesPerSec = kLoopbackRate;
  loopbackFormat_.blockAlign = static_cast<uint16_t>(kLoopbackFrameBytes);
  loopbackFormat_.avgBytesPerSec = kLoopbackRate * kLoopbackFrameBytes;
  loopbackFormat_.bitsPerSample = 32;
  return kAudioOk;
}

AudioResult PulseAudioServer::loopbackStart() {
  if (loop_ == nullptr) return kAudioFailed;
  Locked hold(loop_);
  if (!loopbackWanted_) return kAudioFailed;
  loopbackStarted_ = true;
  applyCorkLocked();
  return kAudioOk;
}

void PulseAudioServer::loopbackStop() {
  if (loop_ == nullptr) return;
  Locked hold(loop_);
  loopbackStarted_ = false;
  applyCorkLocked();
}

void PulseAudioServer::loopbackSetActive(bool active) {
  if (loop_ == nullptr) return;
  Locked hold(loop_);
  loopbackActive_ = active;
  applyCorkLocked();
}

void PulseAudioServer::loopbackRelease() {
  if (loop_ == nullptr) return;
  Locked hold(loop_);
  loopbackWanted_ = false;
  loopbackStarted_ = false;
  dropLoopbackStreamLocked();
}

void PulseAudioServer::dropLoopbackStreamLocked() {
  if (loopback_ == nullptr) return;
  disconnectStreamLocked(loopback_);
  loopback_ = nullptr;
  loopbackWasReady_ = false;
  loopbackSinkIndex_ = PA_INVALID_INDEX;
  loopbackCorked_ = true;
}

void PulseAudioServer::disconnectStreamLocked(pa_stream* stream) {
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

AudioResult PulseAudioServer::nextPacketSize(uint32_t& frames) {
  frames = 0;
  if (loop_ == nullptr) return kAudioFailed;
  if (!havePacket_) {
    // The fragment is copied and given back in one hold of the lock: a fragment kept across a
    // release of the lock would make the context's teardown, if the server died meanwhile, wait
    // for it under that same lock.
    Locked hold(loop_);
    if (loopback_ == nullptr || pa_stream_get_state(loopback_) != PA_STREAM_READY)
      return kAudioFailed;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(loopback_, &data, &bytes) < 0) return kAudioFailed;
    if (bytes == 0) return kAudioOk;  // nothing pending
    bytes = std::min(bytes, packet_.size());
    bytes -= bytes % kLoopbackFrameBytes;
    packetHole_ = data == nullptr;  // a hole stands for silence
    if (!packetHole_) std::memcpy(packet_.data(), data, bytes);
    if (pa_stream_drop(loopback_) < 0) return kAudioFailed;
    havePacket_ = true;
    packetBytes_ = bytes;
  }
  frames = static_cast<uint32_t>(packetBytes_ / kLoopbackFrameBytes);
  return kAudioOk;
}

AudioResult PulseAudioServer::getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) {
  if (!havePacket_) return kAudioFailed;
  data = packetHole_ ? nullptr : packet_.data();
  frames = static_cast<uint32_t>(packetBytes_ / kLoopbackFrameBytes);
  flags = packetHole_ ? kPacketSilent : 0;
  return kAudioOk;
}

AudioResult PulseAudioServer::releasePacket(uint32_t) {
  if (!havePacket_) return kAudioFailed;
  havePacket_ = false;
  return kAudioOk;
}

void PulseAudioServer::waitForPacket(std::chrono::milliseconds limit) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> hold(readyLock_);
    seen = readyCount_;
  }
  if (havePacket_) return;
  {
    // A fragment that came before the count was read is pending already.
    // A stream that is not running signals nothing: the wait then takes the whole limit.
    Locked hold(loop_);
    if (loopback_ != nullptr && pa_stream_get_state(loopback_) == PA_STREAM_READY &&
        pa_stream_readable_size(loopback_) > 0)
      return;
  }
  std::unique_lock<std::mutex> hold(readyLock_);
  readyWake_.wait_for(hold, limit, [&] { return readyCount_ != seen; });
}

// ---------------------------------------------------------------------------------------------
// Capture devices

bool PulseAudioServer::listSources(std::vector<AudioSourceInfo>& out) {
  out.clear();
  if (!startLoop()) return false;
  Locked hold(loop_);
  if (!connectLocked()) return false;
  auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // monitors are not devices
    AudioSourceInfo source;
    source.name = nonNull(info->name);
    source.description = nonNull(info->description);
    for (uint32_t i = 0; i < info->n_ports; ++i) {
      if (info->ports[i] == nullptr) continue;
      source.ports.push_back({nonNull(info->ports[i]->name), nonNull(info->ports[i]->description)});
    }
    static_cast<std::vector<AudioSourceInfo>*>(data)->push_back(std::move(source));
  };
  return finishOperation(pa_context_get_source_info_list(context_, onSource, &out));
}

AudioResult PulseAudioServer::setActivePort(const std::string& source, const std::string& port) {
  if (loop_ == nullptr) return kAudioFailed;
  Locked hold(loop_);
  if (!connectLocked()) return kAudioFailed;
  int success = 0;
  if (!finishOperation(pa_context_set_source_port_by_name(
          context_, source.c_str(), port.c_str(), &PulseAudioServer::onSuccess, &success)) ||
      success == 0) {
    debugPrintf("Audio server: cannot select port %s of %s: %s\n", port.c_str(), source.c_str(),
                pa_strerror(pa_context_errno(context_)));
    return kAudioFailed;
  }
  return kAudioOk;
}

void PulseAudioServer::onDeviceRead(pa_stream*, size_t, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  {
    std::lock_guard<std::mutex> hold(server->deviceWakeLock_);
    ++server->deviceReadyCount_;
  }
  server->deviceWake_.notify_all();
}

void PulseAudioServer::onDeviceState(pa_stream* stream, void* self) {
  auto* server = static_cast<PulseAudioServer*>(self);
  pa_threaded_mainloop_signal(server->loop_, 0);
  pa_stream_state_t state = pa_stream_get_state(stream);
  // The source went away under a running stream: its end of stream.
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) &&
      server->deviceRunning_.exchange(false)) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> hold(server->eventLock_);
      server->events_.push_back(kStreamEnded);
      handler = server->eventHandler_;
    }
    if (handler) handler();
  }
}

AudioResult PulseAudioServer::deviceCreate(const std::string& source) {
  if (!startLoop()) return kAudioFailed;
  Locked hold(loop_);
  releaseDeviceLocked();
  if (!connectLocked()) return kAudioFailed;
  struct RateQuery {
    uint32_t rate = 0;
  } query;
  auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info) static_cast<RateQuery*>(data)->rate = info->sample_spec.rate;
  };
  if (!finishOperation(
          pa_context_get_source_info_by_name(context_, source.c_str(), onSource, &query)) ||
      query.rate == 0)
    return kAudioFailed;
  // 16-bit stereo keeps the link's 4-byte sample frame; the source's own rate is passed on.
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_S16LE;
  sampleSpec.channels = 2;
  sampleSpec.rate = query.rate;
  device_ = pa_stream_new(context_, "Tidewhisper capture", &sampleSpec, nullptr);
  if (device_ == nullptr) return kAudioFailed;
  deviceSource_ = source;
  pa_stream_set_state_callback(device_, &PulseAudioServer::onDeviceState, this);
  pa_stream_set_read_callback(device_, &PulseAudioServer::onDeviceRead, this);
  return kAudioOk;
}

AudioResult PulseAudioServer::deviceConnect() {
  if (loop_ == nullptr) return kAudioFailed;
  Locked hold(loop_);
  if (device_ == nullptr) return kAudioFailed;
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof(attr));
  attr.maxlength = kDeviceBufferBytes;
  attr.fragsize = kDeviceFragmentBytes;
  // A device that goes away ends the stream (the graph's end-of-stream) rather than have the
  // server move it, unasked, to some other input.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                              PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(device_, deviceSource_.c_str(), &attr, flags) < 0 ||
      !waitStreamReady(device_)) {
    debugPrintf("Audio server: cannot record %s: %s\n", deviceSource_.c_str(),
                pa_strerror(pa_context_errno(context_)));
    return kAudioFailed;
  }
  return kAudioOk;
}

AudioResult PulseAudioServer::deviceStartDelivery(AudioBufferSink& sink) {
  if (delivery_.joinable()) return kAudioOk;
  sink_ = &sink;
  try {
    delivery_ = std::thread([this] { deliveryThread(); });
  } catch (const std::system_error&) {
    return kAudioFailed;
  }
  return kAudioOk;
}

bool PulseAudioServer::deviceFormat(AudioFormat& out) {
  if (loop_ == nullptr) return false;
  Locked hold(loop_);
  if (device_ == nullptr || pa_stream_get_state(device_) != PA_STREAM_READY) return false;
  const pa_sample_spec* sampleSpec = pa_stream_get_sample_spec(device_);
  if (sampleSpec == nullptr) return false;
  uint16_t bits = 0;
  switch (sampleSpec->format) {
    case PA_SAMPLE_U8:
      bits = 8;
      break;
    case PA_SAMPLE_S16LE:
      bits = 16;
      break;
    case PA_SAMPLE_S24LE:
      bits = 24;
      break;
    case PA_SAMPLE_S32LE:
      bits = 32;
      break;
    default:
      return false;  // not integer PCM in the wave layout
  }
  out = AudioFormat{};
  out.formatTag = AudioFormat::kTagPcm;
  out.channels = sampleSpec->channels;
  out.samplesPerSec = sampleSpec->rate;
  out.bitsPerSample = bits;
  out.blockAlign = static_cast<uint16_t>(bits / 8 * sampleSpec->channels);
  out.avgBytesPerSec = sampleSpec->rate * out.blockAlign;
  return true;
}

AudioResult PulseAudioServer::deviceRun() {
  if (loop_ == nullptr) return kAudioFailed;
  Locked hold(loop_);
  if (device_ == nullptr) return kAudioFailed;
  deviceRunning_ = true;
  return corkLocked(device_, false) ? kAudioOk : kAudioFailed;
}

void PulseAudioServer::deviceStop() {
  if (loop_ == nullptr) return;
  {
    Locked hold(loop_);
    deviceRunning_ = false;
  }
  // A buffer being handed over finishes first; none starts after this.
  std::lock_guard<std::mutex> quiet(deliveryLock_);
  Locked hold(loop_);
  releaseDeviceLocked();
}

void PulseAudioServer::releaseDeviceLocked() {
  deviceRunning_ = false;
  if (device_ == nullptr) return;
  disconnectStreamLocked(device_);
  device_ = nullptr;
}

void PulseAudioServer::setDeviceEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(eventLock_);
  eventHandler_ = std::move(handler);
}

bool PulseAudioServer::nextDeviceEvent(int& code) {
  std::lock_guard<std::mutex> hold(eventLock_);
  if (events_.empty()) return false;
  code = events_.front();
  events_.pop_front();
  return true;
}

void PulseAudioServer::deliveryThread() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(deviceWakeLock_);
      deviceWake_.wait_for(hold, 50ms, [&] { return deliveryQuit_ || deviceReadyCount_ != seen; });
      if (deliveryQuit_) return;
      seen = deviceReadyCount_;
    }
    // Drain what the stream holds: copy each fragment out under the main loop's lock, hand it
    // over without it, in pieces of at most one fragment's size.
    for (;;) {
      std::lock_guard<std::mutex> delivering(deliveryLock_);
      size_t bytes = 0;
      {
        Locked hold(loop_);
        if (!deviceRunning_ || device_ == nullptr ||
            pa_stream_get_state(device_) != PA_STREAM_READY)
          break;
        const void* data = nullptr;
        if (pa_stream_peek(device_, &data, &bytes) < 0 || bytes == 0) break;
        bytes = std::min(bytes, deliveryBuffer_.size());
        if (data)
          std::memcpy(deliveryBuffer_.data(), data, bytes);
        else
          std::memset(deliveryBuffer_.data(), 0, bytes);  // a hole is silence
        pa_stream_drop(device_);
      }
      for (size_t offset = 0; offset < bytes; offset += kDeviceFragmentBytes) {
        size_t piece = std::min<size_t>(kDeviceFragmentBytes, bytes - offset);
        sink_->bufferCallback(deliveryBuffer_.data() + offset, static_cast<int32_t>(piece));
      }
    }
  }
}

std::unique_ptr<AudioServer> makeAudioServer() {
  return std::make_unique<PulseAudioServer>();
}

}  // namespace tw
