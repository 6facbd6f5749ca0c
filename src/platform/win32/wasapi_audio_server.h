#pragma once

#include <windows.h>
// After windows.h.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <functional>

#include "platform/audio_server_parts.h"
#include "platform/win32/wasapi_capture_device.h"
#include "platform/win32/wasapi_loop.h"
#include "platform/win32/wasapi_loopback.h"
#include "platform/win32/wasapi_writable_watch.h"

namespace tw {

// The audio layer over Core Audio (WASAPI, shared mode, event-driven), in three parts on one
// loop thread of the layer's own: the loop with its jobs and the endpoints' news (WasapiLoop),
// the loopback of the default output (WasapiLoopback) and the capture-device stream
// (WasapiCaptureDevice). How the three share the loop thread and the layer's lock is said at
// WasapiLoop.
class WasapiAudioServer : public AudioServerParts<WasapiLoopback, WasapiCaptureDevice> {
 public:
  // Endpoints from `makeEnumerator`, called once on the loop thread (tests give fakes); empty:
  // the system's device enumerator.
  explicit WasapiAudioServer(std::function<IMMDeviceEnumerator*()> makeEnumerator = {});
  ~WasapiAudioServer() override;
  WasapiAudioServer(const WasapiAudioServer&) = delete;
  WasapiAudioServer& operator=(const WasapiAudioServer&) = delete;

  bool startLoop() override { return loop_.start(); }
  bool connected() override { return loopback_.usable(); }
  void setConnectionHandler(std::function<void()> handler) override {
    loopback_.setConnectionHandler(std::move(handler));
  }
  WritableWatch& writableWatch() override { return watch_; }

 private:
  WasapiLoop loop_;
  WasapiLoopback loopback_{loop_};
  WasapiCaptureDevice device_{loop_};
  WasapiWritableWatch watch_;
};

}  // namespace tw
