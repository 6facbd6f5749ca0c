#include "platform/win32/wasapi_loopback.h"

#include "platform/debug_log.h"
#include "platform/win32/wasapi_endpoint.h"
#include "platform/win32/wasapi_format.h"

namespace tw {

bool WasapiLoopback::prepare(std::vector<HANDLE>& waited) {
  if (!streamEvent_.make() || !wakeEvent_.make()) return false;
  waited.push_back(streamEvent_.handle());
  waited.push_back(wakeEvent_.handle());
  return true;
}

void WasapiLoopback::loopEnding() {
  passes_.set(nullptr);
  dropLocked();
}

void WasapiLoopback::setConnectionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(handlerLock_);
  connectionHandler_ = std::move(handler);
}

bool WasapiLoopback::usable() {
  bool usable = false;
  if (!loop_.run([&] { usable = probeLocked(); })) return false;
  return usable;
}

bool WasapiLoopback::probeLocked() {
  if (client_ != nullptr) return true;
  // A loopback stream made and dropped again: where it cannot be made (no output endpoint, or an
  // audio service without loopback), capture runs on the capture devices.
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  HRESULT result = loop_.enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (SUCCEEDED(result))
    result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&client));
  WAVEFORMATEX format = waveFormat(pcmStereoFormat(kLinkRate));
  if (SUCCEEDED(result))
    result =
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK | kConvertFlags,
                           bufferDuration(0, kFloorMs), 0, &format, nullptr);
  if (SUCCEEDED(result))
    result = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
  releaseCom(capture);
  releaseCom(client);
  releaseCom(device);
  bool usable = SUCCEEDED(result);
  if (!usable && (!probed_ || usable_)) {
    // Once, not at every probe.
    debugPrintf("Audio: no loopback of the default output (%s): capture devices only\n",
                audioResultText(static_cast<int32_t>(result)).c_str());
  }
  if (!usable) probeFailed_ = true;
  probed_ = true;
  usable_ = usable;
  return usable;
}

bool WasapiLoopback::openLocked(bool announce) {
  dropLocked();
  IMMDevice* device = nullptr;
  HRESULT result = loop_.enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (SUCCEEDED(result))
    result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&client_));
  uint32_t rate = 0;
  WAVEFORMATEX format = waveFormat(pcmStereoFormat(kLinkRate));
  if (SUCCEEDED(result)) {
    rate = mixRate(client_);
    result =
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK | kConvertFlags,
                            bufferDuration(bufferMs_, kFloorMs), 0, &format, nullptr);
  }
  if (SUCCEEDED(result)) result = client_->SetEventHandle(streamEvent_.handle());
  if (SUCCEEDED(result))
    result =
        client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
  std::string name = device != nullptr ? endpointName(device) : std::string();
  std::string id = device != nullptr ? endpointId(device) : std::string();
  releaseCom(device);
  if (FAILED(result)) {
    debugPrintf("Audio: cannot record the default output %s: %s\n", name.c_str(),
                audioResultText(static_cast<int32_t>(result)).c_str());
    dropLocked();
    usable_ = false;
    return false;
  }
  usable_ = true;
  endpoint_ = id;
  format_ = pcmStereoFormat(kLinkRate);
  if (announce)
    debugPrintf("Audio: loopback of %s (%u Hz) as 16-bit stereo %u Hz\n", name.c_str(), rate,
                kLinkRate);
  else
    debugPrintf("Audio: loopback moves to %s (%u Hz)\n", name.c_str(), rate);
  running_ = false;
  applyActivityLocked();
  return true;
}

void WasapiLoopback::dropLocked() {
  if (client_ != nullptr && running_) client_->Stop();
  running_ = false;
  releaseCom(capture_);
  releaseCom(client_);
  endpoint_.clear();
}

void WasapiLoopback::applyActivityLocked() {
  bool run = started_ && active_;
  if (client_ == nullptr || run == running_) return;
  if (run) {
    // What a stopped stream still holds is an earlier listener's audio: the reset drops it, so
    // that a stream that resumes is live.
    client_->Reset();
    HRESULT result = client_->Start();
    if (FAILED(result)) {
      failedLocked(result);
      return;
    }
  } else {
    client_->Stop();
  }
  running_ = run;
}

void WasapiLoopback::failedLocked(HRESULT result) {
  debugPrintf("Audio: the loopback stream failed (%s); on to the default output\n",
              audioResultText(static_cast<int32_t>(result)).c_str());
  dropLocked();
  // The endpoint went (its stream is invalidated): the loop opens the default output's anew.
  loop_.defaultOutputChanged();
}

void WasapiLoopback::followDefaultOutputLocked() {
  if (!wanted_) {
    // News for the connection handler: a loopback that had failed can now be made.
    bool failedBefore = probeFailed_;
    if (!probeLocked() || !failedBefore) return;
    probeFailed_ = false;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> hold(handlerLock_);
      handler = connectionHandler_;
    }
    if (handler) handler();
    return;
  }
  IMMDevice* device = nullptr;
  std::string id;
  if (SUCCEEDED(loop_.enumerator()->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
    id = endpointId(device);
    releaseCom(device);
  }
  if (client_ != nullptr && id == endpoint_) return;  // already there
  if (id.empty()) {
    debugOutput("Audio: no default output to record\n");
    dropLocked();
    return;
  }
  (void)openLocked(false);
}

AudioResult WasapiLoopback::open(uint32_t bufferMs) {
  bool opened = false;
  loop_.run([&] {
    wanted_ = false;
    started_ = false;
    bufferMs_ = bufferMs;
    opened = openLocked(true);
    wanted_ = opened;
    // The connection handler hears of the next default output that can be recorded.
    if (!opened) probeFailed_ = true;
  });
  return opened ? kAudioOk : kAudioFailed;
}

AudioResult WasapiLoopback::start() {
  bool ok = false;
  loop_.run([&] {
    if (!wanted_) return;
    started_ = true;
    applyActivityLocked();
    ok = true;
  });
  return ok ? kAudioOk : kAudioFailed;
}

void WasapiLoopback::stop() {
  if (!loop_.started()) return;
  loop_.run([&] {
    started_ = false;
    applyActivityLocked();
  });
}

void WasapiLoopback::setActive(bool active) {
  if (!loop_.started()) return;
  loop_.run([&] {
    active_ = active;
    applyActivityLocked();
  });
}

void WasapiLoopback::release() {
  if (!loop_.started()) return;
  loop_.run([&] {
    wanted_ = false;
    started_ = false;
    dropLocked();
  });
}

void WasapiLoopback::runPasses(LoopbackPass& pass) {
  loop_.run([&] { passes_.set(&pass); });
  wake();
}

void WasapiLoopback::wake() {
  wakeEvent_.set();
}

void WasapiLoopback::endPasses() {
  if (!loop_.started()) return;
  loop_.run([&] { passes_.set(nullptr); });
}

void WasapiLoopback::awaitPassEnd() {
  if (!loop_.started() || loop_.onLoopThread()) return;
  // A pass runs with the layer's lock held: once it is ours, none is under way, and the next one
  // sees what was stored before.
  std::lock_guard<std::mutex> hold(loop_.lock());
}

AudioResult WasapiLoopback::nextPacketSize(uint32_t& frames) {
  frames = 0;
  if (capture_ == nullptr) return kAudioFailed;
  UINT32 pending = 0;
  HRESULT result = capture_->GetNextPacketSize(&pending);
  if (FAILED(result)) {
    failedLocked(result);
    return kAudioFailed;
  }
  frames = pending;
  return kAudioOk;
}

AudioResult WasapiLoopback::getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) {
  data = nullptr;
  frames = 0;
  flags = 0;
  if (capture_ == nullptr) return kAudioFailed;
  BYTE* bytes = nullptr;
  UINT32 count = 0;
  DWORD bufferFlags = 0;
  HRESULT result = capture_->GetBuffer(&bytes, &count, &bufferFlags, nullptr, nullptr);
  if (FAILED(result)) {
    failedLocked(result);
    return kAudioFailed;
  }
  if (result == AUDCLNT_S_BUFFER_EMPTY || count == 0) return kAudioFailed;
  data = bytes;
  frames = count;
  flags = (bufferFlags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? kPacketSilent : 0;
  return kAudioOk;
}

AudioResult WasapiLoopback::releasePacket(uint32_t frames) {
  if (capture_ == nullptr) return kAudioFailed;
  HRESULT result = capture_->ReleaseBuffer(frames);
  if (FAILED(result)) {
    failedLocked(result);
    return kAudioFailed;
  }
  return kAudioOk;
}

}  // namespace tw
