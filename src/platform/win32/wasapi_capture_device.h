#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_server.h"
#include "platform/device_events.h"
#include "platform/win32/wasapi_loop.h"

namespace tw {

// The capture devices: the capture endpoints with their input pins (wasapi_device_list.h), and
// one stream on a chosen endpoint, recorded as 16-bit stereo at the endpoint's own mix rate. The
// stream is made and driven on the loop thread (wasapi_loop.h); a delivery thread of its own, also
// in the multithreaded apartment, copies each packet out under the layer's lock and hands it over
// holding no lock, so that a stop never waits for a slow client.
class WasapiCaptureDevice : public WasapiLoopListener {
 public:
  explicit WasapiCaptureDevice(WasapiLoop& loop) : loop_(loop) {}
  ~WasapiCaptureDevice() override { endDelivery(); }
  WasapiCaptureDevice(const WasapiCaptureDevice&) = delete;
  WasapiCaptureDevice& operator=(const WasapiCaptureDevice&) = delete;

  // The calls of the AudioServer interface that bear the same names (user-interface thread).
  bool listSources(std::vector<AudioSourceInfo>& out);
  AudioResult setActivePort(const std::string& source, const std::string& port);
  AudioResult create(const std::string& source);
  AudioResult connect();
  AudioResult startDelivery(AudioBufferSink& sink);
  bool format(AudioFormat& out);
  AudioResult run();
  void stop();
  void setEventHandler(std::function<void()> handler);
  bool nextEvent(int& code);
  // Ends the delivery thread; a hand-over under way finishes first. Before the loop stops.
  void endDelivery();

  // WasapiLoopListener: the events of the delivery thread; the loop's end drops the stream.
  bool prepare(std::vector<HANDLE>& waited) override;
  void loopEnding() override { dropLocked(); }

 private:
  // Loop thread, layer's lock held.
  void dropLocked();

  // --- Delivery thread.
  void deliveryThread();
  // Copies out the next packet of a running stream; its bytes, 0 if none.
  size_t takePacket();
  void ended();

  WasapiLoop& loop_;
  WasapiEvent streamEvent_;
  WasapiEvent quitDelivery_;

  // The stream (layer's lock, but `deliveryRunning_` and the events under their own).
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  std::string endpoint_;
  AudioFormat format_;
  bool connected_ = false;
  std::thread delivery_;
  AudioBufferSink* sink_ = nullptr;
  std::mutex runningLock_;
  bool deliveryRunning_ = false;
  std::array<uint8_t, 65536> buffer_{};  // delivery thread only
  DeviceEvents events_;
};

}  // namespace tw
