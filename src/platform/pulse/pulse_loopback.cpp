#include "platform/pulse/pulse_loopback.h"

#include <algorithm>
#include <cstring>

#include "platform/debug_log.h"

namespace tw {
namespace {

// Float32 stereo at the link's rate.
constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrameBytes = 8;
// Streams that may fail in a row before they are ready (or default sinks that vanish while they
// are asked about) before the layer gives up until the next event.
constexpr int kMaxFailures = 3;
// The most the stream may hold for us: what one capture pass can take.
constexpr uint32_t kMaxPendingBytes = 131072;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Following the default sink

void PulseLoopback::contextReady() {
  if (!wanted_) return;
  failures_ = 0;
  followDefaultSinkLocked();
}

void PulseLoopback::serverChanged() {
  if (!wanted_) return;
  failures_ = 0;  // news: worth a few tries again
  followDefaultSinkLocked();
}

void PulseLoopback::sinkAdded() {
  // A server may name as its default a sink that is not there yet (one it remembers, a headset
  // plugged in later): the questions for it failed and were given up, and its name does not
  // change when it appears. A loopback without a stream asks again.
  if (!wanted_ || stream_ != nullptr) return;
  failures_ = 0;
  followDefaultSinkLocked();
}

void PulseLoopback::sinkRemoved(uint32_t index) {
  if (!wanted_ || index != sinkIndex_) return;
  failures_ = 0;
  followDefaultSinkLocked();
}

void PulseLoopback::followDefaultSinkLocked() {
  if (!context_.readyLocked()) return;
  if (pa_operation* op =
          pa_context_get_server_info(context_.context(), &PulseLoopback::onServerInfo, this))
    pa_operation_unref(op);
}

void PulseLoopback::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto* owner = static_cast<PulseLoopback*>(self);
  if (context != owner->context_.context() || !owner->wanted_) return;
  // PipeWire's pulse server names itself "PulseAudio (on PipeWire ...)".
  owner->onPipeWire_ =
      info != nullptr && std::strstr(nonNull(info->server_name), "PipeWire") != nullptr;
  if (info == nullptr || info->default_sink_name == nullptr || info->default_sink_name[0] == 0) {
    debugOutput("Audio server: no default sink\n");
    owner->openFailed_ = true;
    owner->context_.signalLocked();
    owner->context_.defaultSinkMissingLocked();
    return;
  }
  if (pa_operation* op = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                          &PulseLoopback::onDefaultSinkInfo, self))
    pa_operation_unref(op);
}

void PulseLoopback::onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                      void* self) {
  auto* owner = static_cast<PulseLoopback*>(self);
  if (context != owner->context_.context()) return;
  if (eol < 0) {  // the sink went away between the two questions: ask again, a few times
    if (++owner->failures_ > kMaxFailures) {
      debugOutput("Audio server: default sink not found\n");
      owner->openFailed_ = true;
      owner->context_.signalLocked();
      owner->context_.defaultSinkMissingLocked();
      return;
    }
    owner->followDefaultSinkLocked();
    return;
  }
  if (eol == 0 && info != nullptr) {
    owner->context_.defaultSinkFoundLocked();
    owner->recordSinkLocked(*info);
  }
}

void PulseLoopback::recordSinkLocked(const pa_sink_info& sink) {
  bool renewal = renewal_;
  renewal_ = false;
  if (!wanted_) return;
  if (stream_ != nullptr && sink.index == sinkIndex_) {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) return;  // already there
  }
  dropStreamLocked();
  if (sink.monitor_source_name == nullptr || sink.monitor_source_name[0] == 0) {
    openFailed_ = true;
    context_.signalLocked();
    return;
  }

  // Always the link's own rate: the server resamples with a band-limited filter, where dropping
  // frames to reduce the rate would be heard as distortion. Width and channels are converted too.
  pa_sample_spec sampleSpec;
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.channels = 2;
  sampleSpec.rate = kRate;
  stream_ = pa_stream_new(context_.context(), "Tidewhisper loopback", &sampleSpec, nullptr);
  if (stream_ == nullptr) {
    openFailed_ = true;
    return;
  }
  pa_stream_set_state_callback(stream_, &PulseLoopback::onState, this);
  pa_stream_set_read_callback(stream_, &PulseLoopback::onRead, this);

  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof(attr));  // (uint32_t)-1: the server's choice
  // The buffer duration asked for is the least the stream holds. As a cap it would only throw
  // audio away whenever the main loop is held up for a moment or the server hands over a burst,
  // and it would make nothing faster: the latency follows the fragment size. So the stream may
  // hold as much as one capture pass drains.
  attr.maxlength = std::max(kRate * bufferMs_ / 1000 * kFrameBytes, kMaxPendingBytes);
  uint32_t fragment = fragmentFrames_ != 0 ? fragmentFrames_
                      : onPipeWire_        ? kPipeWireFragmentFrames
                                           : kPulseAudioFragmentFrames;
  attr.fragsize = fragment * kFrameBytes;
  // Not moved by the server when the sink goes away (a headset unplugged): it would carry the
  // stream over to the default input, and the microphone would be heard as the PC's output. The
  // stream fails instead, and this layer moves it to the new default sink's monitor itself.
  corked_ = !(started_ && active_);
  stale_ = false;
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (corked_ ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(stream_, sink.monitor_source_name, &attr, flags) < 0) {
    debugPrintf("Audio server: cannot record %s: %s\n", sink.monitor_source_name,
                context_.errorLocked());
    dropStreamLocked();
    openFailed_ = true;
    return;
  }
  sinkIndex_ = sink.index;
  bool moved = !renewal || sink_ != nonNull(sink.name);
  sink_ = nonNull(sink.name);
  if (!announced_) {
    announced_ = true;
    debugPrintf("Audio server: loopback of %s (%u Hz) through %s as float32 stereo %u Hz\n",
                sink_.c_str(), sink.sample_spec.rate, sink.monitor_source_name, kRate);
  } else if (moved) {
    debugPrintf("Audio server: loopback moves to %s through %s\n", sink_.c_str(),
                sink.monitor_source_name);
  }
}

void PulseLoopback::onState(pa_stream* stream, void* self) {
  auto* owner = static_cast<PulseLoopback*>(self);
  owner->context_.signalLocked();
  if (stream != owner->stream_) return;
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    owner->wasReady_ = true;
    owner->failures_ = 0;
    owner->applyCorkLocked();  // activity that changed while the stream was being made
    return;
  }
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  bool wasReady = owner->wasReady_;
  owner->dropStreamLocked();
  owner->renewal_ = false;
  // The recorded sink went away under the stream, or before it was ready (a server still setting
  // itself up replaces its placeholder sink): on to the default sink, if the server is up. A
  // stream that keeps failing before it is ready is given up after a few tries.
  if (!wasReady && ++owner->failures_ > kMaxFailures) {
    owner->openFailed_ = true;
    return;
  }
  owner->followDefaultSinkLocked();
}

// ---------------------------------------------------------------------------------------------
// The calls of the user-interface thread

AudioResult PulseLoopback::open(uint32_t bufferMs) {
  if (!context_.startLoop()) return kAudioFailed;
  auto until = PulseContext::deadline();
  PulseLock hold(context_.loop());
  wanted_ = false;
  started_ = false;
  dropStreamLocked();
  if (!context_.connectLocked(until)) return kAudioFailed;

  wanted_ = true;
  openFailed_ = false;
  failures_ = 0;
  announced_ = false;
  bufferMs_ = bufferMs;
  followDefaultSinkLocked();
  context_.waitLocked(
      [this] {
        return openFailed_ ||
               (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY);
      },
      until);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    debugPrintf("Audio server: cannot record the default sink: %s\n", context_.errorLocked());
    wanted_ = false;
    dropStreamLocked();
    // The handler hears again of the next default sink the server settles on, so that a Start
    // made on its news can be made again then.
    context_.announceAgainLocked();
    return kAudioFailed;
  }
  format_ = AudioFormat{};
  format_.formatTag = AudioFormat::kTagFloat;
  format_.channels = 2;
  format_.samplesPerSec = kRate;
  format_.blockAlign = static_cast<uint16_t>(kFrameBytes);
  format_.avgBytesPerSec = kRate * kFrameBytes;
  format_.bitsPerSample = 32;
  return kAudioOk;
}

AudioResult PulseLoopback::start() {
  if (context_.loop() == nullptr) return kAudioFailed;
  PulseLock hold(context_.loop());
  if (!wanted_) return kAudioFailed;
  started_ = true;
  applyCorkLocked();
  return kAudioOk;
}

void PulseLoopback::stop() {
  if (context_.loop() == nullptr) return;
  PulseLock hold(context_.loop());
  started_ = false;
  applyCorkLocked();
}

void PulseLoopback::setActive(bool active) {
  if (context_.loop() == nullptr) return;
  if (pa_threaded_mainloop_in_thread(context_.loop())) {  // the pass, which holds the lock
    active_ = active;
    applyCorkLocked();
    return;
  }
  PulseLock hold(context_.loop());
  active_ = active;
  applyCorkLocked();
}

void PulseLoopback::release() {
  if (context_.loop() == nullptr) return;
  PulseLock hold(context_.loop());
  wanted_ = false;
  started_ = false;
  dropStreamLocked();
}

void PulseLoopback::applyCorkLocked() {
  bool corked = !(started_ && active_);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY || corked == corked_)
    return;
  if (corked) {
    // Nobody takes the audio: rather than pause this stream, a fresh one takes its place, paused
    // from the start. A paused stream keeps what it held, here, on the server and in the memory
    // of the server's resampler (which no flush empties), and would lead the next listener's
    // audio with an earlier one's; a fresh one holds nothing. Nothing is waited for: the new
    // stream is asked for and comes when the server answers.
    dropStreamLocked();
    renewal_ = true;
    followDefaultSinkLocked();
    return;
  }
  corked_ = false;
  // A stream made paused has held nothing yet; what reaches us before the server confirms the
  // flush asked for with the resume is thrown away all the same, in case it does.
  discardPendingLocked();
  stale_ = true;
  if (pa_operation* op = pa_stream_flush(stream_, &PulseLoopback::onFlushed, this))
    pa_operation_unref(op);
  else
    stale_ = false;
  if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
}

void PulseLoopback::onFlushed(pa_stream* stream, int, void* self) {
  auto* owner = static_cast<PulseLoopback*>(self);
  if (stream != owner->stream_ || !owner->stale_) return;
  owner->discardPendingLocked();
  owner->stale_ = false;
}

void PulseLoopback::discardPendingLocked() {
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream_);
  peekedBytes_ = 0;
  peekedLength_ = 0;
  peeked_ = nullptr;
  readable_ = 0;
}

void PulseLoopback::dropStreamLocked() {
  if (stream_ == nullptr) return;
  disconnectStreamLocked(stream_);
  stream_ = nullptr;
  wasReady_ = false;
  sinkIndex_ = PA_INVALID_INDEX;
  corked_ = true;
  stale_ = false;
  peekedBytes_ = 0;
  peekedLength_ = 0;
  peeked_ = nullptr;
  readable_ = 0;
}

// ---------------------------------------------------------------------------------------------
// The capture passes, on the main loop's thread

void PulseLoopback::runPasses(LoopbackPass& pass) {
  if (!context_.startLoop()) return;
  PulseLock hold(context_.loop());
  passes_.set(&pass);
  if (wakeEvent_ == nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_.loop());
    wakeEvent_ = api->defer_new(api, &PulseLoopback::onWake, this);
  }
}

void PulseLoopback::wake() {
  if (context_.loop() == nullptr) return;
  if (pa_threaded_mainloop_in_thread(context_.loop())) {
    if (wakeEvent_ != nullptr)
      pa_threaded_mainloop_get_api(context_.loop())->defer_enable(wakeEvent_, 1);
    return;
  }
  PulseLock hold(context_.loop());
  if (wakeEvent_ != nullptr)
    pa_threaded_mainloop_get_api(context_.loop())->defer_enable(wakeEvent_, 1);
}

void PulseLoopback::endPasses() {
  if (context_.loop() == nullptr) return;
  PulseLock hold(context_.loop());
  passes_.set(nullptr);
  if (wakeEvent_ != nullptr) {
    pa_threaded_mainloop_get_api(context_.loop())->defer_free(wakeEvent_);
    wakeEvent_ = nullptr;
  }
}

void PulseLoopback::awaitPassEnd() {
  if (context_.loop() == nullptr || pa_threaded_mainloop_in_thread(context_.loop())) return;
  // A pass runs with the loop's lock held: once it is ours, none is under way, and the next
  // one sees what was stored before.
  PulseLock hold(context_.loop());
}

void PulseLoopback::onWake(pa_mainloop_api* api, pa_defer_event* event, void* self) {
  api->defer_enable(event, 0);
  static_cast<PulseLoopback*>(self)->passes_.run();
}

void PulseLoopback::onRead(pa_stream* stream, size_t bytes, void* self) {
  auto* owner = static_cast<PulseLoopback*>(self);
  if (stream != owner->stream_) return;
  owner->readable_ = bytes;  // all the stream holds, not only what has just come
  owner->passes_.run();
}

AudioResult PulseLoopback::nextPacketSize(uint32_t& frames) {
  frames = 0;
  peekedBytes_ = 0;
  peekedLength_ = 0;
  peeked_ = nullptr;
  // The stream's readiness as its state callback last reported it: asking the library (or how
  // much is readable) for every fragment costs it a system call each time.
  if (stream_ == nullptr || !wasReady_) return kAudioFailed;
  if (stale_) {
    discardPendingLocked();
    return kAudioOk;  // nothing live pending yet
  }
  for (;;) {
    if (readable_ == 0) return kAudioOk;  // nothing pending
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return kAudioFailed;
    if (bytes == 0) {
      readable_ = 0;
      return kAudioOk;
    }
    if (bytes >= kFrameBytes) {
      peeked_ = data;  // null: a hole, which stands for silence
      peekedBytes_ = bytes - bytes % kFrameBytes;
      peekedLength_ = bytes;
      break;
    }
    if (pa_stream_drop(stream_) < 0) return kAudioFailed;  // less than a frame: nothing in it
    readable_ -= std::min(readable_, bytes);
  }
  frames = static_cast<uint32_t>(peekedBytes_ / kFrameBytes);
  return kAudioOk;
}

AudioResult PulseLoopback::getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) {
  if (peekedBytes_ == 0) return kAudioFailed;
  data = static_cast<const uint8_t*>(peeked_);
  frames = static_cast<uint32_t>(peekedBytes_ / kFrameBytes);
  flags = peeked_ == nullptr ? kPacketSilent : 0;
  return kAudioOk;
}

AudioResult PulseLoopback::releasePacket(uint32_t) {
  if (peekedBytes_ == 0 || stream_ == nullptr) return kAudioFailed;
  peekedBytes_ = 0;
  peeked_ = nullptr;
  readable_ -= std::min(readable_, peekedLength_);
  peekedLength_ = 0;
  return pa_stream_drop(stream_) < 0 ? kAudioFailed : kAudioOk;
}

}  // namespace tw
