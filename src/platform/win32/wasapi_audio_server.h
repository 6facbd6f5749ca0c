#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_server.h"
#include "platform/device_events.h"
#include "platform/win32/wasapi_writable_watch.h"

namespace tw {

class EndpointNotifications;

// The audio layer over Core Audio (WASAPI, shared mode, event-driven).
//
// One loop thread of the layer's own, in the multithreaded apartment, makes and owns every COM
// object. It waits on the loopback stream's event, the wake of the capture passes, the news of a
// new default output and the jobs of other threads. The user-interface thread's calls are such
// jobs: each runs on the loop thread and the caller waits for its result (local endpoints answer
// at once; nothing there waits for a peer). The loop thread runs every job and every capture pass
// holding the layer's lock, so that a pass never overlaps a Stop's wait for it.
//
// The loopback records the default render endpoint, converted by the audio engine to 16-bit
// stereo at 44100 Hz (AUTOCONVERTPCM with the engine's band-limited resampler), and moves to the
// new default output when it changes. The capture devices are the capture endpoints; a device
// stream is recorded as 16-bit stereo at its own mix rate and handed over by a delivery thread
// (also in the multithreaded apartment) that copies each packet out under the layer's lock and
// hands it over holding no lock, so that a stop never waits for a slow client.
class WasapiAudioServer : public AudioServer {
 public:
  // Endpoints from `makeEnumerator`, called once on the loop thread (tests give fakes); empty:
  // the system's device enumerator.
  explicit WasapiAudioServer(std::function<IMMDeviceEnumerator*()> makeEnumerator = {});
  ~WasapiAudioServer() override;
  WasapiAudioServer(const WasapiAudioServer&) = delete;
  WasapiAudioServer& operator=(const WasapiAudioServer&) = delete;

  bool startLoop() override;
  bool connected() override;
  void setConnectionHandler(std::function<void()> handler) override;
  WritableWatch& writableWatch() override { return watch_; }

  AudioResult loopbackOpen(uint32_t bufferMs) override;
  AudioFormat loopbackFormat() const override { return loopbackFormat_; }
  AudioResult loopbackStart() override;
  void loopbackStop() override;
  void loopbackSetActive(bool active) override;
  void loopbackRelease() override;
  void loopbackRunPasses(LoopbackPass& pass) override;
  void loopbackWake() override;
  void loopbackEndPasses() override;
  void loopbackAwaitPassEnd() override;
  AudioResult nextPacketSize(uint32_t& frames) override;
  AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) override;
  AudioResult releasePacket(uint32_t frames) override;

  bool listSources(std::vector<AudioSourceInfo>& out) override;
  AudioResult setActivePort(const std::string& source, const std::string& port) override;
  AudioResult deviceCreate(const std::string& source) override;
  AudioResult deviceConnect() override;
  AudioResult deviceStartDelivery(AudioBufferSink& sink) override;
  bool deviceFormat(AudioFormat& out) override;
  AudioResult deviceRun() override;
  void deviceStop() override;
  void setDeviceEventHandler(std::function<void()> handler) override;
  bool nextDeviceEvent(int& code) override;

  // The notification client's news (any thread of the audio service's): a new default output.
  void defaultOutputChanged();

 private:
  bool onLoopThread() const;
  // Runs `job` on the loop thread with the layer's lock held, and waits for it; false if the
  // loop does not run.
  bool runOnLoop(const std::function<void()>& job);
  void loopThread();

  // --- Loop thread, layer's lock held.
  bool probeLoopbackLocked();
  bool openLoopbackLocked(bool announce);
  void dropLoopbackLocked();
  void applyActivityLocked();
  void followDefaultOutputLocked();
  void runPassesLocked();
  void loopbackFailedLocked(HRESULT result);
  void dropDeviceLocked();
  bool selectInputLocked(const std::string& source, const std::string& port);

  // --- Delivery thread.
  void deliveryThread();
  // Copies out the next packet of a running device stream; its bytes, 0 if none.
  size_t takePacket();
  void deviceEnded();

  std::function<IMMDeviceEnumerator*()> makeEnumerator_;
  WasapiWritableWatch watch_;
  std::thread loop_;
  std::atomic<DWORD> loopThreadId_{0};
  bool loopFailed_ = false;
  std::mutex startLock_;  // startLoop() against itself
  HANDLE jobEvent_ = nullptr;
  HANDLE wakeEvent_ = nullptr;
  HANDLE loopbackEvent_ = nullptr;
  HANDLE defaultChangedEvent_ = nullptr;
  HANDLE deviceEvent_ = nullptr;
  HANDLE quitDeliveryEvent_ = nullptr;

  // The layer's lock: every COM call but the notification client's.
  std::mutex lock_;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  EndpointNotifications* notifications_ = nullptr;

  // The jobs (an inner lock).
  std::mutex jobLock_;
  std::condition_variable jobDone_;
  std::deque<const std::function<void()>*> jobs_;
  uint64_t jobsQueued_ = 0;
  uint64_t jobsRun_ = 0;
  bool quit_ = false;

  // Loopback (layer's lock).
  IAudioClient* loopbackClient_ = nullptr;
  IAudioCaptureClient* loopbackCapture_ = nullptr;
  std::string loopbackEndpoint_;
  bool wanted_ = false;   // between open and release
  bool started_ = false;  // between start and stop
  bool active_ = false;   // someone takes the audio (the pass says)
  bool running_ = false;  // the stream runs (as last asked of it)
  uint32_t bufferMs_ = 0;
  AudioFormat loopbackFormat_;
  LoopbackPass* pass_ = nullptr;
  bool inPass_ = false;
  bool probed_ = false;
  bool loopbackUsable_ = false;  // the last probe or open worked
  // A probe or open failed: the next default output that can be recorded is news for the
  // connection handler.
  bool probeFailed_ = false;
  std::mutex handlerLock_;
  std::function<void()> connectionHandler_;

  // The capture device (layer's lock, but `deliveryRunning_` and the events under their own).
  IAudioClient* deviceClient_ = nullptr;
  IAudioCaptureClient* deviceCapture_ = nullptr;
  std::string deviceEndpoint_;
  AudioFormat deviceFormat_;
  bool deviceConnected_ = false;
  std::thread delivery_;
  AudioBufferSink* sink_ = nullptr;
  std::mutex runningLock_;
  bool deliveryRunning_ = false;
  std::array<uint8_t, 65536> buffer_{};  // delivery thread only
  DeviceEvents events_;
};

}  // namespace tw
