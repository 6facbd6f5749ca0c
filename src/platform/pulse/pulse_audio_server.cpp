#include "platform/pulse/pulse_audio_server.h"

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
// The loopback stream's fragments, about the period at which the capture thread reads.
constexpr uint32_t kLoopbackFragmentMs = 10;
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
// libpulse is not built for ThreadSanitizer: the main loop's thread locks a mutex that libpulse
// made on this thread, and the tool, which cannot see libpulse's own ordering, takes the lock's
// first use for a race with its allocation. Only that report is left out: a suppression of the
// whole library would also hide races in our callbacks, which run under its frames.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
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
    releaseLoopbackLocked();
    releaseDeviceLocked();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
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
  // looks bounds the wait even when no signal comes.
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

void PulseAudioServer::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseAudioServer*>(self)->loop_, 0);
}

void PulseAudioServer::onStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseAudioServer*>(self)->loop_, 0);
}

void PulseAudioServer::onSuccess(pa_context*, int success, void* flag) {
  *static_cast<int*>(flag) = success;
}

bool PulseAudioServer::connectLocked() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tidewhisper");
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseAudioServer::onContextState, this);
  // Never start a daemon of our own: a desktop without an audio server simply has none.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  waitLocked(
      [this] {
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      kServerTimeout);
  bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
  if (ready) {
    debugPrintf("Audio server: connected to %s\n", nonNull(pa_context_get_server(context_)));
  } else {
    debugPrintf("Audio server: none reachable (%s)\n", pa_strerror(pa_context_errno(context_)));
  }
  return ready;
}

bool PulseAudioServer::connected() {
  if (!startLoop()) return false;
  Locked hold(loop_);
  return connectLocked();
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

AudioResult PulseAudioServer::loopbackOpen(uint32_t bufferMs) {
  if (!startLoop()) return kAudioFailed;
  Locked hold(loop_);
  releaseLoopbackLocked();
  if (!connectLocked()) return kAudioFailed;

  // The default sink: its rate, and the monitor that records what it plays.
  struct SinkQuery {
    std::string defaultSink;
    std::string monitor;
    uint32_t rate = 0;
    bool found = false;
  } query;
  auto onServer = [](pa_context*, const pa_server_info* info, void* data) {
    if (info) static_cast<SinkQuery*>(data)->defaultSink = nonNull(info->default_sink_name);
  };
  if (!finishOperation(pa_context_get_server_info(context_, onServer, &query)) ||
      query.defaultSink.empty()) {
    debugOutput("Audio server: no default sink\n");
    return kAudioFailed;
  }
  auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* q = static_cast<SinkQuery*>(data);
    if (eol != 0 || info == nullptr) return;
    q->monitor = nonNull(info->monitor_source_name);
    q->rate = info->sample_spec.rate;
    q->found = true;
  };
  if (!finishOperation(
          pa_context_get_sink_info_by_name(context_, query.defaultSink.c_str(), onSink, &query)) ||
      !query.found || query.monitor.empty()) {
    debugPrintf("Audio server: default sink %s not found\n", query.defaultSink.c_str());
    return kAudioFailed;
  }

  // The server converts width, channel count and any rate but the two the capture logic takes.
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.channels = 2;
  sampleSpec.rate = (query.rate == 44100 || query.rate == 48000) ? query.rate : 48000;
  uint32_t frameBytes = 8;
  loopback_ = pa_stream_new(context_, "Tidewhisper loopback", &sampleSpec, nullptr);
  if (loopback_ == nullptr) return kAudioFailed;
  pa_stream_set_state_callback(loopback_, &PulseAudioServer::onStreamState, this);
  pa_stream_set_read_callback(loopback_, &PulseAudioServer::onLoopbackRead, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof(attr));  // (uint32_t)-1: the server's choice
  // The buffer duration asked for is the least the stream holds. As a cap it would only throw
  // audio away whenever the capture thread is held up for a moment or the server hands over a
  // burst, and it would make nothing faster: the latency follows the fragment size. So the
  // stream may hold as much as one pass of the capture thread drains.
  attr.maxlength =
      std::max(sampleSpec.rate * bufferMs / 1000 * frameBytes, kLoopbackMaxPendingBytes);
  attr.fragsize = sampleSpec.rate * kLoopbackFragmentMs / 1000 * frameBytes;
  // Not moved elsewhere when the sink goes away (a headset unplugged): the server would carry
  // the stream over to the default input and the microphone would be heard as the PC's output.
  // It fails instead, and reads report the failure.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                              PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(loopback_, query.monitor.c_str(), &attr, flags) < 0 ||
      !waitStreamReady(loopback_)) {
    debugPrintf("Audio server: cannot record %s: %s\n", query.monitor.c_str(),
                pa_strerror(pa_context_errno(context_)));
    releaseLoopbackLocked();
    return kAudioFailed;
  }

  loopbackFormat_ = AudioFormat{};
  loopbackFormat_.formatTag = AudioFormat::kTagFloat;
  loopbackFormat_.channels = 2;
  loopbackFormat_.samplesPerSec = sampleSpec.rate;
  loopbackFormat_.blockAlign = static_cast<uint16_t>(frameBytes);
  loopbackFormat_.avgBytesPerSec = sampleSpec.rate * frameBytes;
  loopbackFormat_.bitsPerSample = 32;
  debugPrintf("Audio server: loopback of %s (%u Hz) through %s as float32 stereo %u Hz\n",
              query.defaultSink.c_str(), query.rate, query.monitor.c_str(), sampleSpec.rate);
  return kAudioOk;
}

AudioResult PulseAudioServer::loopbackStart() {
  if (loop_ == nullptr) return kAudioFailed;
  Locked hold(loop_);
  if (loopback_ == nullptr) return kAudioFailed;
  return corkLocked(loopback_, false) ? kAudioOk : kAudioFailed;
}

void PulseAudioServer::loopbackStop() {
  if (loop_ == nullptr) return;
  Locked hold(loop_);
  if (loopback_ == nullptr || pa_stream_get_state(loopback_) != PA_STREAM_READY) return;
  (void)corkLocked(loopback_, true);
}

void PulseAudioServer::loopbackRelease() {
  if (loop_ == nullptr) return;
  Locked hold(loop_);
  releaseLoopbackLocked();
}

void PulseAudioServer::releaseLoopbackLocked() {
  if (loopback_ == nullptr) return;
  if (havePacket_ && pa_stream_get_state(loopback_) == PA_STREAM_READY) pa_stream_drop(loopback_);
  havePacket_ = false;
  disconnectStreamLocked(loopback_);
  loopback_ = nullptr;
}

void PulseAudioServer::disconnectStreamLocked(pa_stream* stream) {
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  // A stream the server has not answered for yet cannot be disconnected; unreferenced as it is,
  // it would stay open on the server for the life of the connection. Give the answer its time.
  waitLocked([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
             kServerTimeout);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

AudioResult PulseAudioServer::nextPacketSize(uint32_t& frames) {
  frames = 0;
  if (loop_ == nullptr) return kAudioFailed;
  Locked hold(loop_);
  if (loopback_ == nullptr || pa_stream_get_state(loopback_) != PA_STREAM_READY)
    return kAudioFailed;
  if (!havePacket_) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(loopback_, &data, &bytes) < 0) return kAudioFailed;
    if (bytes == 0) return kAudioOk;  // nothing pending
    havePacket_ = true;
    packetData_ = data;  // null: a hole, which stands for silence
    packetBytes_ = bytes;
  }
  frames = static_cast<uint32_t>(packetBytes_ / loopbackFormat_.blockAlign);
  return kAudioOk;
}

AudioResult PulseAudioServer::getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) {
  Locked hold(loop_);
  if (!havePacket_) return kAudioFailed;
  data = static_cast<const uint8_t*>(packetData_);
  frames = static_cast<uint32_t>(packetBytes_ / loopbackFormat_.blockAlign);
  flags = packetData_ == nullptr ? kPacketSilent : 0;
  return kAudioOk;
}

AudioResult PulseAudioServer::releasePacket(uint32_t) {
  Locked hold(loop_);
  if (!havePacket_ || loopback_ == nullptr) return kAudioFailed;
  havePacket_ = false;
  return pa_stream_drop(loopback_) < 0 ? kAudioFailed : kAudioOk;
}

void PulseAudioServer::waitForPacket(std::chrono::milliseconds limit) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> hold(readyLock_);
    seen = readyCount_;
  }
  {
    // A fragment that came before the count was read is pending already.
    // A stream that is not running signals nothing: the wait then takes the whole limit.
    Locked hold(loop_);
    if (loopback_ != nullptr && pa_stream_get_state(loopback_) == PA_STREAM_READY &&
        (havePacket_ || pa_stream_readable_size(loopback_) > 0))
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
