/*
 * Records from one chosen source and hands the sound to a sink on a thread of its own. create()
 * makes the stream, connect() attaches it corked and run() lets it flow; stop() drops the stream
 * but leaves the delivery thread waiting for a later one. The read callback on the main loop only
 * raises a count and wakes that thread, which copies fragments out under the loop's lock and calls
 * the sink with no lock held. The marks shared by the threads are guarded by wakeLock_, which may
 * be taken inside the loop's lock but must not be held while taking it.
 */
#include "platform/pulse/pulse_capture_device.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/debug_log.h"

namespace tw {
namespace {

// ~1024-byte fragments, room for 64 of them.
constexpr uint32_t kFragmentBytes = 1024;
// 64 * 1024 = 65536 bytes, which is also the size of buffer_. At 48000 Hz and 4 bytes a frame, one
// fragment is 256 frames, about 5.3 ms.
constexpr uint32_t kBufferBytes = 64 * kFragmentBytes;

}  // namespace

// Only the thread is ended here, since destroying a joinable std::thread terminates the program.
// The stream has to be released before, by stop() or by the connection being dropped.
PulseCaptureDevice::~PulseCaptureDevice() {
  endDelivery();
}

// Must not be called with the main loop's lock held: the thread may be waiting for that lock in
// takeFragment(), and the join would then never return. A second call does nothing.
void PulseCaptureDevice::endDelivery() {
  if (!delivery_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    // Set under the lock so that the change cannot fall between the thread's look at it and its
    // sleep, which would lose the wake. It is never cleared, so a delivery thread started later
    // ends at once.
    quit_ = true;
  }
  wake_.notify_all();
  delivery_.join();
}

bool PulseCaptureDevice::listSources(std::vector<AudioSourceInfo>& out) {
  out.clear();
  if (!context_.startLoop()) return false;
  auto until = PulseContext::deadline();
  PulseLock hold(context_.loop());
  if (!context_.connectLocked(until)) return false;
  // Runs on the main loop's thread, once for each source and a last time with `eol` set, while the
  // wait below lets go of the lock.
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
  // A wait that runs out cancels the operation, so nothing is added to `out` after the return; a
  // false result may leave part of the list in it.
  return context_.finishOperationLocked(
      pa_context_get_source_info_list(context_.context(), onSource, &out), until);
}

AudioResult PulseCaptureDevice::setActivePort(const std::string& source, const std::string& port) {
  if (context_.loop() == nullptr) return kAudioFailed;
  auto until = PulseContext::deadline();
  PulseLock hold(context_.loop());
  if (!context_.connectLocked(until)) return kAudioFailed;
  // An operation can complete although the server refused the request, so the server's own verdict
  // is kept apart from the completion.
  int success = 0;
  auto onDone = [](pa_context*, int ok, void* flag) { *static_cast<int*>(flag) = ok; };
  if (!context_.finishOperationLocked(
          pa_context_set_source_port_by_name(context_.context(), source.c_str(), port.c_str(),
                                             onDone, &success),
          until) ||
      success == 0) {
    debugPrintf("Audio server: cannot select port %s of %s: %s\n", port.c_str(), source.c_str(),
                context_.errorLocked());
    return kAudioFailed;
  }
  return kAudioOk;
}

void PulseCaptureDevice::onRead(pa_stream*, size_t, void* self) {
  auto* owner = static_cast<PulseCaptureDevice*>(self);
  {
    std::lock_guard<std::mutex> hold(owner->wakeLock_);
    // Only counted here: the sink may block on a slow client, and calling it from this callback
    // would hold up the whole main loop.
    ++owner->readyCount_;
  }
  owner->wake_.notify_all();
}

void PulseCaptureDevice::onState(pa_stream* stream, void* self) {
  auto* owner = static_cast<PulseCaptureDevice*>(self);
  owner->context_.signalLocked();
  pa_stream_state_t state = pa_stream_get_state(stream);
  // A late change of a stream that has since been replaced must not end the present one.
  if (stream != owner->device_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED))
    return;
  // The source went away under a running stream: its end of stream.
  {
    std::lock_guard<std::mutex> hold(owner->wakeLock_);
    // A failure before run() is reported by the result of connect() instead. Clearing the mark
    // lets each run post its end only once.
    if (!owner->running_) return;
    owner->running_ = false;
  }
  owner->events_.post(AudioServer::kStreamEnded);
}

AudioResult PulseCaptureDevice::create(const std::string& source) {
  if (!context_.startLoop()) return kAudioFailed;
  auto until = PulseContext::deadline();
  PulseLock hold(context_.loop());
  // The old stream goes first, so a failure further down leaves no stream at all rather than the
  // previous one.
  releaseLocked();
  if (!context_.connectLocked(until)) return kAudioFailed;
  // Stays 0 when the callback brings no source, which is how an unknown name is told from a found
  // one.
  uint32_t rate = 0;
  auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info) *static_cast<uint32_t*>(data) = info->sample_spec.rate;
  };
  if (!context_.finishOperationLocked(
          pa_context_get_source_info_by_name(context_.context(), source.c_str(), onSource, &rate),
          until) ||
      rate == 0)
    return kAudioFailed;
  // 16-bit stereo keeps the link's 4-byte sample frame; the source's own rate is passed on.
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_S16LE;
  sampleSpec.channels = 2;
  sampleSpec.rate = rate;
  device_ = pa_stream_new(context_.context(), "Tidewhisper capture", &sampleSpec, nullptr);
  if (device_ == nullptr) return kAudioFailed;
  source_ = source;
  pa_stream_set_state_callback(device_, &PulseCaptureDevice::onState, this);
  pa_stream_set_read_callback(device_, &PulseCaptureDevice::onRead, this);
  return kAudioOk;
}

AudioResult PulseCaptureDevice::connect() {
  if (context_.loop() == nullptr) return kAudioFailed;
  auto until = PulseContext::deadline();
  PulseLock hold(context_.loop());
  if (device_ == nullptr) return kAudioFailed;
  pa_buffer_attr attr;
  // Sets every field to (uint32_t)-1, which libpulse reads as "the server chooses"; the two fields
  // below are then given real values.
  std::memset(&attr, 0xFF, sizeof(attr));
  attr.maxlength = kBufferBytes;
  attr.fragsize = kFragmentBytes;
  // A device that goes away ends the stream (the graph's end-of-stream) rather than have the
  // server move it, unasked, to some other input.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                              PA_STREAM_DONT_MOVE);
  pa_stream* stream = device_;
  if (pa_stream_connect_record(stream, source_.c_str(), &attr, flags) < 0 ||
      !context_.waitLocked([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; },
                           until) ||
      pa_stream_get_state(stream) != PA_STREAM_READY) {
    debugPrintf("Audio server: cannot record %s: %s\n", source_.c_str(), context_.errorLocked());
    // The failed stream stays in device_ until stop() or the next create() releases it.
    return kAudioFailed;
  }
  return kAudioOk;
}

// The sink must outlive the thread, that is, until endDelivery() has returned. While a thread
// exists, a further call keeps it and its first sink.
AudioResult PulseCaptureDevice::startDelivery(AudioBufferSink& sink) {
  if (delivery_.joinable()) return kAudioOk;
  sink_ = &sink;
  try {
    delivery_ = std::thread([this] { deliveryThread(); });
  } catch (const std::system_error&) {
    return kAudioFailed;
  }
  return kAudioOk;
}

bool PulseCaptureDevice::format(AudioFormat& out) {
  if (context_.loop() == nullptr) return false;
  PulseLock hold(context_.loop());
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
  // For 16-bit stereo, 16 / 8 * 2 = 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
  out.blockAlign = static_cast<uint16_t>(bits / 8 * sampleSpec->channels);
  out.avgBytesPerSec = sampleSpec->rate * out.blockAlign;
  return true;
}

AudioResult PulseCaptureDevice::run() {
  if (context_.loop() == nullptr) return kAudioFailed;
  PulseLock hold(context_.loop());
  if (device_ == nullptr || pa_stream_get_state(device_) != PA_STREAM_READY) return kAudioFailed;
  {
    std::lock_guard<std::mutex> running(wakeLock_);
    // Set before the stream is uncorked: otherwise the thread could take the first fragment's
    // wake, find the mark false and go back to sleep.
    running_ = true;
  }
  // Not waited for: a resume the server refuses shows as a stream that delivers nothing, which
  // the client hears as the watchdog's silence.
  pa_operation* op = pa_stream_cork(device_, 0, nullptr, nullptr);
  if (op == nullptr) return kAudioFailed;
  pa_operation_unref(op);
  return kAudioOk;
}

void PulseCaptureDevice::stop() {
  if (context_.loop() == nullptr) return;
  {
    // From here on no hand-over begins. One under way is not waited for: it may be held up by a
    // slow client for as long as the connection's time-out.
    std::lock_guard<std::mutex> hold(wakeLock_);
    running_ = false;
  }
  // Taken only after wakeLock_ is free again. Holding both in the other order could deadlock with
  // onRead(), which has the loop's lock and waits for wakeLock_.
  PulseLock hold(context_.loop());
  releaseLocked();
}

void PulseCaptureDevice::releaseLocked() {
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    running_ = false;
  }
  if (device_ == nullptr) return;
  // This also takes the callbacks off the stream, so a release of our own posts no end of stream.
  disconnectStreamLocked(device_);
  device_ = nullptr;
}

void PulseCaptureDevice::setEventHandler(std::function<void()> handler) {
  events_.setHandler(std::move(handler));
}

bool PulseCaptureDevice::nextEvent(int& code) {
  return events_.next(code);
}

size_t PulseCaptureDevice::takeFragment() {
  PulseLock hold(context_.loop());
  // Checked for each fragment, because the stream may have been released or have failed while the
  // sink was busy.
  if (device_ == nullptr || pa_stream_get_state(device_) != PA_STREAM_READY) return 0;
  const void* data = nullptr;
  size_t bytes = 0;
  // Zero bytes mean that the stream is empty. A null pointer with a size is a hole, which still
  // has to be dropped.
  if (pa_stream_peek(device_, &data, &bytes) < 0 || bytes == 0) return 0;
  bytes = std::min(bytes, buffer_.size());
  if (data)
    std::memcpy(buffer_.data(), data, bytes);
  else
    std::memset(buffer_.data(), 0, bytes);  // a hole is silence
  // Comes after the copy, as the peeked memory is valid only until the drop; without it the next
  // peek would return the same fragment.
  pa_stream_drop(device_);
  return bytes;
}

void PulseCaptureDevice::deliveryThread() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(wakeLock_);
      // Comparing counts rather than testing a flag keeps reads that arrive during a hand-over:
      // the wait then returns at once, and one pass covers them all.
      wake_.wait(hold, [&] { return quit_ || readyCount_ != seen; });
      if (quit_) return;
      seen = readyCount_;
      if (!running_) continue;
    }
    // Drain what the stream holds: each fragment copied out under the main loop's lock, handed
    // over in pieces of at most one fragment's size with no lock held.
    for (size_t bytes = takeFragment(); bytes > 0; bytes = takeFragment()) {
      // A fragment of 2500 bytes goes out as 1024, 1024 and 452.
      for (size_t offset = 0; offset < bytes; offset += kFragmentBytes) {
        {
          std::lock_guard<std::mutex> hold(wakeLock_);
          // Leaves this fragment only; the outer loop ends when takeFragment() finds the stream
          // gone or empty.
          if (!running_ || quit_) break;
        }
        size_t piece = std::min<size_t>(kFragmentBytes, bytes - offset);
        sink_->bufferCallback(buffer_.data() + offset, static_cast<int32_t>(piece));
      }
    }
  }
}

}  // namespace tw
