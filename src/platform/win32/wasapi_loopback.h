#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_server.h"
#include "platform/loopback_passes.h"
#include "platform/win32/wasapi_loop.h"

namespace tw {

// The loopback of the default render endpoint, converted by the audio engine to 16-bit stereo
// at 44100 Hz (AUTOCONVERTPCM with the engine's band-limited resampler), moved to the new default
// output when it changes, and stopped while nobody takes its audio. Its passes run on the loop
// thread, woken by the stream's event or by wake(), with the layer's lock held (wasapi_loop.h).
// Where no loopback can be made, the connection handler hears of the next default output that
// can be recorded.
class WasapiLoopback : public WasapiLoopListener {
 public:
  explicit WasapiLoopback(WasapiLoop& loop) : loop_(loop) {}
  WasapiLoopback(const WasapiLoopback&) = delete;
  WasapiLoopback& operator=(const WasapiLoopback&) = delete;

  // Any thread: whether a loopback stream can be made now.
  bool usable();
  void setConnectionHandler(std::function<void()> handler);

  // User-interface thread: the calls of the AudioServer interface that bear the same names.
  AudioResult open(uint32_t bufferMs);
  AudioFormat format() const { return format_; }
  AudioResult start();
  void stop();
  void release();
  void awaitPassEnd();
  // Inside a pass (or, as a job, from any other thread).
  void setActive(bool active);

  // The passes: started once, woken from any thread, ended at the end of the process.
  void runPasses(LoopbackPass& pass);
  void wake();
  void endPasses();

  // Inside a pass, on the loop thread: the stream's packets in place.
  AudioResult nextPacketSize(uint32_t& frames);
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags);
  AudioResult releasePacket(uint32_t frames);

  // WasapiLoopListener: the stream's event and the wake run the passes; a new default output is
  // followed; the loop's end drops the stream.
  bool prepare(std::vector<HANDLE>& waited) override;
  void eventSet() override { passes_.run(); }
  void defaultOutputChanged() override { followDefaultOutputLocked(); }
  void loopEnding() override;

 private:
  // --- Loop thread, layer's lock held.
  bool probeLocked();
  bool openLocked(bool announce);
  void dropLocked();
  void applyActivityLocked();
  void followDefaultOutputLocked();
  void failedLocked(HRESULT result);

  WasapiLoop& loop_;
  WasapiEvent streamEvent_;
  WasapiEvent wakeEvent_;

  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  std::string endpoint_;
  bool wanted_ = false;   // between open and release
  bool started_ = false;  // between start and stop
  bool active_ = false;   // someone takes the audio (the pass says)
  bool running_ = false;  // the stream runs (as last asked of it)
  uint32_t bufferMs_ = 0;
  AudioFormat format_;
  LoopbackPasses passes_;
  bool probed_ = false;
  bool usable_ = false;  // the last probe or open worked
  // A probe or open failed: the next default output that can be recorded is news for the
  // connection handler.
  bool probeFailed_ = false;
  std::mutex handlerLock_;
  std::function<void()> connectionHandler_;
};

}  // namespace tw
