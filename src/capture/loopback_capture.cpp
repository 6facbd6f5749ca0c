#include "capture/loopback_capture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "stream/stream_tuning.h"

namespace tw {
namespace {

// The hundred-nanosecond units of a second, held in single precision as the duration is worked
// out in it.
constexpr float kUnitsPerSecond = 1.0e7f;

}  // namespace

LoopbackCapture::LoopbackCapture(ServerState& state, AudioServer& audio,
                                 StreamPacketizer& packetizer, WavRecorder& recorder,
                                 Dialog& dialog)
    : state_(state), audio_(audio), packetizer_(packetizer), recorder_(recorder), dialog_(dialog) {}

AudioResult LoopbackCapture::initialise(float bufferSeconds) {
  auto units = static_cast<int64_t>(bufferSeconds * kUnitsPerSecond);
  auto ms = static_cast<uint32_t>(units / 10000);
  return audio_.loopbackOpen(ms);
}

void LoopbackCapture::format(AudioFormat& out) const {
  out = audio_.loopbackFormat();
}

AudioResult LoopbackCapture::start() {
  return audio_.loopbackStart();
}

void LoopbackCapture::stop() {
  audio_.loopbackStop();
}

void LoopbackCapture::release() {
  audio_.loopbackRelease();
}

void LoopbackCapture::waitForPassEnd() {
  audio_.loopbackAwaitPassEnd();
}

void LoopbackCapture::startPasses() {
  if (passesStarted_) return;
  passesStarted_ = true;
  audio_.loopbackRunPasses(*this);
  state_.captureWaker = this;
}

void LoopbackCapture::endPasses() {
  if (!passesStarted_) return;
  passesStarted_ = false;
  removeCaptureWaker(state_);
  audio_.loopbackEndPasses();
}

uint32_t LoopbackCapture::readPackets(uint8_t* destination, uint32_t capacity) {
  uint32_t total = 0;
  uint32_t frames = 0;
  if (audio_.nextPacketSize(frames) < 0) return 0;
  uint32_t blockAlign = audio_.loopbackFormat().blockAlign;
  while (frames != 0) {
    const uint8_t* data = nullptr;
    uint32_t packetFrames = 0;
    uint32_t flags = 0;
    if (audio_.getPacket(data, packetFrames, flags) < 0) return 0;
    uint64_t length = static_cast<uint64_t>(packetFrames) * blockAlign;
    if (total + length <= capacity) {
      // A packet that does not fit is given back uncopied; later ones that fit still go in.
      // Here the length is below `capacity`, so it fits a size_t of any width.
      const auto bytes = static_cast<size_t>(length);
      if ((flags & kPacketSilent) != 0 || data == nullptr)
        std::memset(destination + total, 0, bytes);
      else
        std::memcpy(destination + total, data, bytes);
      total += static_cast<uint32_t>(length);
    }
    if (audio_.releasePacket(packetFrames) < 0) return 0;
    if (audio_.nextPacketSize(frames) < 0) return 0;
  }
  return total;
}

int16_t LoopbackCapture::floatToSample(float x) {
  double scaled = static_cast<double>(x * 32767.0f) + 0.5;
  // Rounded as the link has always rounded (toward zero after adding a half), but a sample beyond
  // full scale is held at the 16-bit ends: a float monitor is not clipped, and a wrapped over
  // would reach the listener as a full-scale click of the opposite sign.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0) return std::numeric_limits<int16_t>::max();
  if (scaled <= -32768.0) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(scaled);  // toward zero
}

uint32_t LoopbackCapture::convertFloatFrames(const uint8_t* input, uint32_t inputFrames,
                                             int16_t* output, uint32_t& dropPhase,
                                             bool reduceRate) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < inputFrames; ++i) {
    if (reduceRate) {
      uint32_t next = dropPhase + 1;
      bool drop = next % 12 == 0 && dropPhase != kCycleFrames - 1;
      dropPhase = next < kCycleFrames ? next : 0;
      if (drop) continue;
    }
    float pair[2];
    std::memcpy(pair, input + static_cast<size_t>(i) * 8, sizeof(pair));
    output[2 * written] = floatToSample(pair[0]);
    output[2 * written + 1] = floatToSample(pair[1]);
    ++written;
  }
  return written;
}

void LoopbackCapture::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  audio_.loopbackSetActive(active);
}

LoopbackCapture::Pause LoopbackCapture::runPass() {
  // 1. Idle unless loopback capture runs.
  if (state_.captureRunning.load() == 0 || state_.useLoopback.load() == 0) {
    setActive(false);
    return Pause::kIdle;
  }
  // The layer runs each pass under its own lock, which a Stop takes once it has cleared the flag
  // (waitForPassEnd): no pass that uses the stream begins after that.

  // 2. The mix format, examined once for the process's life.
  if (!formatKnown_) {
    AudioFormat mix;
    format(mix);
    // A format the conversion cannot take ends the passes with a message naming it.
    auto refuse = [&](const char* what, int value) {
      char message[128];
      std::snprintf(message, sizeof(message), "Unsupported %s %d", what, value);
      dialog_.messageBox(message, "Error");
      return Pause::kEnd;
    };
    if (mix.bitsPerSample != 32 && mix.bitsPerSample != 16)
      return refuse("bits per sample", static_cast<int>(mix.bitsPerSample));
    floatSamples_ = mix.bitsPerSample == 32;
    formatKnown_ = true;
    if (mix.samplesPerSec != 48000 && mix.samplesPerSec != 44100)
      return refuse("sample rate", static_cast<int>(mix.samplesPerSec));
    reduceRate_ = mix.samplesPerSec == 48000;
  }

  // The stream runs only while someone takes its audio; what it still holds is read below.
  // The handheld's client, and the web door's listening pages.
  const bool handheld = state_.clientConnected.load() == 1 && state_.streamEnabled.load() == 1;
  const bool listening = handheld || state_.pcmListeners.load() > 0;
  bool recording = state_.recordToFile.load() == 1 && recorder_.isOpen();
  setActive(listening || recording);
  if (!handheld) handingOver_ = false;

  // 3.-4. Every pending packet.
  uint32_t n = readPackets(rawBuffer_.data(), kBufferBytes);
  if (n == 0) return listening || recording ? Pause::kAwaitPacket : Pause::kIdle;

  // 5. Convert into whole 4-byte sample frames.
  const uint8_t* chunk = nullptr;
  uint32_t frames = 0;
  if (floatSamples_) {
    frames =
        convertFloatFrames(rawBuffer_.data(), n / 8, pcmBuffer_.data(), dropPhase_, reduceRate_);
    chunk = reinterpret_cast<const uint8_t*>(pcmBuffer_.data());
  } else {
    frames = n / 4;
    chunk = rawBuffer_.data();
  }
  state_.capturedFrames += static_cast<int32_t>(frames);

  // 6. One write per pass.
  recorder_.write(chunk, frames * 4);

  // 7. Hand over while a client listens: only audio read while it listened (a pass that began
  // without a listener read what a corked stream still held), and the first of it into an
  // empty packetizer, so that no part frame of an earlier listener leads it.
  bool stillListening = state_.clientConnected.load() == 1 && state_.streamEnabled.load() == 1;
  if (handheld && stillListening && frames >= 1) {
    if (!handingOver_) {
      packetizer_.reset();
      handingOver_ = true;
    }
    packetizer_.append(chunk, static_cast<int32_t>(frames), takeStreamAdjust(state_));
  }
  if (listening) handToListener(state_, chunk, frames);

  // 8. Every pending packet was read: sleep until the next fragment comes, or, when nobody takes
  // the audio any more, straight on to the pass that lets the stream rest.
  return listening || recording ? Pause::kAwaitPacket : Pause::kMore;
}

LoopbackPass::Next LoopbackCapture::loopbackPass() {
  switch (runPass()) {
    case Pause::kMore:
      return Next::kAgain;
    case Pause::kEnd:
      return Next::kEnd;
    case Pause::kIdle:
    case Pause::kAwaitPacket:
      break;
  }
  return Next::kWait;
}

}  // namespace tw
