#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "core/pcm_listener.h"

namespace tw {

inline constexpr uint16_t kControlPort = 17769;
inline constexpr int kNoSocket = -1;

// Wakes the loopback capture, whose passes run on the audio layer's loop: an idle one waits there
// for a fragment that a corked stream never delivers, so a new listener must wake it.
class CaptureWaker {
 public:
  virtual ~CaptureWaker() = default;
  virtual void wakeCapture() = 0;
};

// The process-wide record through which the windows, the worker threads and the timer callbacks
// share flags, counters, sockets and addresses. Every word that more than one context touches is
// an atomic, read and written whole without a lock. The text fields are written before the worker
// threads start (or only on the user-interface thread) and need no lock.
//
// Addresses are IPv4 in network byte order: the first octet is the lowest-addressed byte.
struct ServerState {
  // Capture mode and the test recording (user-interface thread, read by the capture contexts).
  std::atomic<uint32_t> loopbackAvailable{0};
  std::atomic<uint32_t> useLoopback{0};
  std::atomic<uint32_t> recordToFile{0};
  std::array<char, 256> wavPath{};
  std::atomic<uint32_t> wavDataBytes{0};

  // Capture and the format reported to the client.
  std::atomic<uint32_t> captureRunning{0};
  std::atomic<uint32_t> streamSampleRate{0};
  std::atomic<uint32_t> streamChannels{0};
  std::atomic<uint32_t> streamBitsPerSample{0};
  std::atomic<int32_t> capturedFrames{0};
  std::atomic<uint32_t> framesToAdd{0};
  std::atomic<uint32_t> framesToDrop{0};
  // Who wakes the loopback capture (see wakeCapture), and the calls inside it now.
  std::atomic<CaptureWaker*> captureWaker{nullptr};
  std::atomic<uint32_t> captureWakerUses{0};

  // The control connection.
  std::atomic<int> listenSocket{kNoSocket};
  std::atomic<int> clientSocket{kNoSocket};
  std::atomic<uint32_t> clientConnected{0};
  std::atomic<uint32_t> streamEnabled{0};
  std::atomic<uint32_t> clientAddress{0};

  // Listeners of the capture's output besides the handheld (the web door's): how many want it
  // now, and who takes it. The capture context counts itself in `pcmListenerUses` around each
  // call (see handToListener), so the owner can take the listener away and wait for that count
  // to reach 0 before it is destroyed.
  std::atomic<uint32_t> pcmListeners{0};
  std::atomic<PcmListener*> pcmListener{nullptr};
  std::atomic<uint32_t> pcmListenerUses{0};

  // Presence.
  std::atomic<uint32_t> announcing{0};
  std::array<char, 80> hostName{};
  std::atomic<uint32_t> localAddress{0};
  std::atomic<int32_t> selectedAdapter{0};

  // Programs that the client can start.
  std::array<char, 256> mediaPlayerPath{};
  std::array<char, 256> mediaCenterPath{};
};

// Wakes the loopback capture, which waits without polling while nobody takes its audio: called
// when a client asks for audio and at a capture Start. Any thread.
inline void wakeCapture(ServerState& state) {
  state.captureWakerUses.fetch_add(1);
  if (CaptureWaker* waker = state.captureWaker.load()) waker->wakeCapture();
  state.captureWakerUses.fetch_sub(1);
}

// Takes the waker away; returns once no thread is inside its wakeCapture().
inline void removeCaptureWaker(ServerState& state) {
  state.captureWaker = nullptr;
  // A wake takes the audio layer's lock for a moment at most.
  while (state.captureWakerUses.load() != 0) std::this_thread::yield();
}

// Hands captured audio to the other listeners, if any want it; the capture context's side.
inline void handToListener(ServerState& state, const uint8_t* frames, uint32_t count) {
  if (state.pcmListeners.load() == 0 || count == 0) return;
  state.pcmListenerUses.fetch_add(1);
  if (PcmListener* listener = state.pcmListener.load()) listener->takePcm(frames, count);
  state.pcmListenerUses.fetch_sub(1);
}

// Takes the listener away; returns once no capture context is inside its takePcm().
inline void removeListener(ServerState& state) {
  state.pcmListeners = 0;
  state.pcmListener = nullptr;
  // A capture pass is inside takePcm() for a copy's time at most.
  while (state.pcmListenerUses.load() != 0) std::this_thread::yield();
}

}  // namespace tw
