#include "platform/win32/wasapi_audio_server.h"

#include <devicetopology.h>
#include <objbase.h>
#include <propidl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/debug_log.h"
#include "platform/win32/wasapi_format.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

// The stream flags of every stream: event-driven, and the engine's converter with its default
// (band-limited) resampler between the endpoint's mix format and ours.
constexpr DWORD kConvertFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
// The least buffer a shared-mode stream is given: a few of the engine's 10 ms periods.
constexpr uint32_t kFloorMs = 30;
// A capture device's buffer: 64 KiB of the link's 4-byte frames at the device's rate.
constexpr uint32_t kDeviceBufferBytes = 65536;
// The pieces a device's packets are handed over in.
constexpr size_t kPieceBytes = 1024;
constexpr size_t kMaxPins = 16;

// The endpoints' names, as the property store keeps them.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr PROPERTYKEY kDeviceDescription = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};

template <typename T>
void releaseCom(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

WAVEFORMATEX waveFormat(const AudioFormat& format) {
  WAVEFORMATEX wave{};
  wave.wFormatTag = format.formatTag;
  wave.nChannels = format.channels;
  wave.nSamplesPerSec = format.samplesPerSec;
  wave.nAvgBytesPerSec = format.avgBytesPerSec;
  wave.nBlockAlign = format.blockAlign;
  wave.wBitsPerSample = format.bitsPerSample;
  wave.cbSize = 0;
  return wave;
}

std::string endpointId(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return {};
  std::string text = narrowed(id);
  ::CoTaskMemFree(id);
  return text;
}

std::string endpointText(IMMDevice* device, const PROPERTYKEY& key) {
  IPropertyStore* store = nullptr;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &store))) return {};
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::string text;
  if (SUCCEEDED(store->GetValue(key, &value)) && value.vt == VT_LPWSTR && value.pwszVal != nullptr)
    text = narrowed(value.pwszVal);
  ::PropVariantClear(&value);
  store->Release();
  return text;
}

std::string endpointName(IMMDevice* device) {
  std::string name = endpointText(device, kFriendlyName);
  return name.empty() ? endpointId(device) : name;
}

// The mix format's rate, the device's own.
uint32_t mixRate(IAudioClient* client) {
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(client->GetMixFormat(&mix)) || mix == nullptr) return 0;
  AudioFormat format;
  size_t size = sizeof(WAVEFORMATEX) + mix->cbSize;
  bool known = describeWaveFormat(reinterpret_cast<const uint8_t*>(mix), size, format);
  ::CoTaskMemFree(mix);
  return known ? format.samplesPerSec : 0;
}

// The input selector ahead of a capture endpoint, where its adapter's topology has one: found by
// walking upstream from the part the endpoint's connector meets, a bounded number of parts.
IAudioInputSelector* findInputSelector(IMMDevice* device, IPart*& selectorPart) {
  selectorPart = nullptr;
  IDeviceTopology* topology = nullptr;
  if (FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&topology))))
    return nullptr;
  IConnector* connector = nullptr;
  IConnector* across = nullptr;
  IPart* start = nullptr;
  HRESULT result = topology->GetConnector(0, &connector);
  if (SUCCEEDED(result)) result = connector->GetConnectedTo(&across);
  if (SUCCEEDED(result))
    result = across->QueryInterface(__uuidof(IPart), reinterpret_cast<void**>(&start));
  releaseCom(across);
  releaseCom(connector);
  releaseCom(topology);
  if (FAILED(result) || start == nullptr) return nullptr;
  constexpr size_t kMostParts = 64;
  std::vector<IPart*> parts{start};
  IAudioInputSelector* selector = nullptr;
  for (size_t i = 0; i < parts.size() && i < kMostParts; ++i) {
    if (SUCCEEDED(parts[i]->Activate(CLSCTX_ALL, __uuidof(IAudioInputSelector),
                                     reinterpret_cast<void**>(&selector))) &&
        selector != nullptr) {
      selectorPart = parts[i];
      selectorPart->AddRef();
      break;
    }
    selector = nullptr;
    IPartsList* incoming = nullptr;
    if (FAILED(parts[i]->EnumPartsIncoming(&incoming)) || incoming == nullptr) continue;
    UINT count = 0;
    incoming->GetCount(&count);
    for (UINT j = 0; j < count && parts.size() < kMostParts; ++j) {
      IPart* part = nullptr;
      if (SUCCEEDED(incoming->GetPart(j, &part)) && part != nullptr) parts.push_back(part);
    }
    incoming->Release();
  }
  for (IPart* part : parts) part->Release();
  return selector;
}

// The inputs a capture endpoint offers: the parts that feed its input selector, each named by
// its local id (what the selection takes) and described by its name.
std::vector<AudioPortInfo> offeredInputs(IMMDevice* device) {
  std::vector<AudioPortInfo> inputs;
  IPart* selectorPart = nullptr;
  IAudioInputSelector* selector = findInputSelector(device, selectorPart);
  if (selector == nullptr) return inputs;
  IPartsList* incoming = nullptr;
  if (SUCCEEDED(selectorPart->EnumPartsIncoming(&incoming)) && incoming != nullptr) {
    UINT count = 0;
    incoming->GetCount(&count);
    for (UINT j = 0; j < count; ++j) {
      IPart* part = nullptr;
      if (FAILED(incoming->GetPart(j, &part)) || part == nullptr) continue;
      UINT id = 0;
      LPWSTR name = nullptr;
      if (SUCCEEDED(part->GetLocalId(&id))) {
        std::string description;
        if (SUCCEEDED(part->GetName(&name)) && name != nullptr) {
          description = narrowed(name);
          ::CoTaskMemFree(name);
        }
        inputs.push_back({std::to_string(id), description});
      }
      part->Release();
    }
    incoming->Release();
  }
  selectorPart->Release();
  selector->Release();
  return inputs;
}

}  // namespace

// The endpoints' news, on the audio service's threads: only a new default output matters, and
// it is passed on as an event for the loop thread.
class EndpointNotifications : public IMMNotificationClient {
 public:
  explicit EndpointNotifications(WasapiAudioServer& owner) : owner_(&owner) {}
  virtual ~EndpointNotifications() = default;
  EndpointNotifications(const EndpointNotifications&) = delete;
  EndpointNotifications& operator=(const EndpointNotifications&) = delete;

  // After this no news reaches the owner.
  void detach() {
    std::lock_guard<std::mutex> hold(lock_);
    owner_ = nullptr;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *object = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow != eRender || role != eConsole) return S_OK;
    std::lock_guard<std::mutex> hold(lock_);
    if (owner_ != nullptr) owner_->defaultOutputChanged();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  std::mutex lock_;
  WasapiAudioServer* owner_;
};

// ---------------------------------------------------------------------------------------------
// The loop thread and its jobs

WasapiAudioServer::WasapiAudioServer(std::function<IMMDeviceEnumerator*()> makeEnumerator)
    : makeEnumerator_(std::move(makeEnumerator)) {}

WasapiAudioServer::~WasapiAudioServer() {
  if (delivery_.joinable()) {
    ::SetEvent(quitDeliveryEvent_);
    delivery_.join();
  }
  if (loop_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(jobLock_);
      quit_ = true;
    }
    ::SetEvent(jobEvent_);
    loop_.join();
  }
  for (HANDLE event : {jobEvent_, wakeEvent_, loopbackEvent_, defaultChangedEvent_, deviceEvent_,
                       quitDeliveryEvent_})
    if (event != nullptr) ::CloseHandle(event);
}

bool WasapiAudioServer::startLoop() {
  std::unique_lock<std::mutex> starting(startLock_);
  if (loop_.joinable() || loopFailed_) return !loopFailed_;
  for (HANDLE* event : {&jobEvent_, &wakeEvent_, &loopbackEvent_, &defaultChangedEvent_,
                        &deviceEvent_, &quitDeliveryEvent_}) {
    *event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (*event == nullptr) {
      loopFailed_ = true;
      return false;
    }
  }
  bool ready = false;
  bool made = false;
  std::condition_variable started;
  try {
    loop_ = std::thread([&] {
      loopThreadId_ = ::GetCurrentThreadId();
      HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (makeEnumerator_)
          enumerator_ = makeEnumerator_();
        else if (SUCCEEDED(com) &&
                 FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                           __uuidof(IMMDeviceEnumerator),
                                           reinterpret_cast<void**>(&enumerator_))))
          enumerator_ = nullptr;
        if (enumerator_ != nullptr) {
          notifications_ = new EndpointNotifications(*this);
          if (FAILED(enumerator_->RegisterEndpointNotificationCallback(notifications_)))
            debugOutput("Audio: the default output is not followed (no endpoint news)\n");
        }
      }
      {
        // Notified under the lock: the waiter, and `started` with it, is gone once it is let go.
        std::lock_guard<std::mutex> hold(jobLock_);
        made = enumerator_ != nullptr;
        ready = true;
        started.notify_all();
      }
      if (enumerator_ != nullptr) loopThread();
      if (SUCCEEDED(com)) ::CoUninitialize();
    });
  } catch (const std::system_error&) {
    loopFailed_ = true;
    return false;
  }
  std::unique_lock<std::mutex> hold(jobLock_);
  started.wait(hold, [&] { return ready; });
  if (!made) {
    debugOutput("Audio: Core Audio's device enumerator cannot be made\n");
    loopFailed_ = true;
    hold.unlock();
    loop_.join();
  }
  return made;
}

bool WasapiAudioServer::onLoopThread() const {
  return ::GetCurrentThreadId() == loopThreadId_.load();  // thread ids are never 0
}

bool WasapiAudioServer::runOnLoop(const std::function<void()>& job) {
  if (!startLoop()) return false;
  if (onLoopThread()) {  // a pass's own call: the lock is held already
    job();
    return true;
  }
  std::unique_lock<std::mutex> hold(jobLock_);
  if (quit_) return false;
  jobs_.push_back(&job);
  uint64_t mine = ++jobsQueued_;
  ::SetEvent(jobEvent_);
  jobDone_.wait(hold, [&] { return jobsRun_ >= mine || quit_; });
  return jobsRun_ >= mine;
}

void WasapiAudioServer::loopThread() {
  const HANDLE events[] = {jobEvent_, defaultChangedEvent_, loopbackEvent_, wakeEvent_};
  for (;;) {
    DWORD which = ::WaitForMultipleObjects(4, events, FALSE, INFINITE);
    std::lock_guard<std::mutex> hold(lock_);
    for (;;) {
      const std::function<void()>* job = nullptr;
      {
        std::lock_guard<std::mutex> queue(jobLock_);
        if (quit_) break;
        if (jobs_.empty()) break;
        job = jobs_.front();
        jobs_.pop_front();
      }
      (*job)();
      {
        std::lock_guard<std::mutex> queue(jobLock_);
        ++jobsRun_;
      }
      jobDone_.notify_all();
    }
    {
      std::lock_guard<std::mutex> queue(jobLock_);
      if (quit_) break;
    }
    if (which == WAIT_OBJECT_0 + 1) followDefaultOutputLocked();
    if (which == WAIT_OBJECT_0 + 2 || which == WAIT_OBJECT_0 + 3) runPassesLocked();
    if (which == WAIT_FAILED) break;
  }
  std::lock_guard<std::mutex> hold(lock_);
  {
    std::lock_guard<std::mutex> queue(jobLock_);
    quit_ = true;  // jobs still queued are not run: their callers stop waiting
  }
  jobDone_.notify_all();
  pass_ = nullptr;
  dropLoopbackLocked();
  dropDeviceLocked();
  if (notifications_ != nullptr) {
    enumerator_->UnregisterEndpointNotificationCallback(notifications_);
    notifications_->detach();
    notifications_->Release();
    notifications_ = nullptr;
  }
  releaseCom(enumerator_);
}

void WasapiAudioServer::defaultOutputChanged() {
  ::SetEvent(defaultChangedEvent_);
}

void WasapiAudioServer::setConnectionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> hold(handlerLock_);
  connectionHandler_ = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Loopback

bool WasapiAudioServer::connected() {
  bool usable = false;
  if (!runOnLoop([&] { usable = probeLoopbackLocked(); })) return false;
  return usable;
}

bool WasapiAudioServer::probeLoopbackLocked() {
  if (loopbackClient_ != nullptr) return true;
  // A loopback stream made and dropped again: where it cannot be made (no output endpoint, or an
  // audio service without loopback), capture runs on the capture devices.
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  HRESULT result = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device);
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
  if (!usable && (!probed_ || loopbackUsable_)) {
    // Once, not at every probe.
    debugPrintf("Audio: no loopback of the default output (%s): capture devices only\n",
                audioResultText(static_cast<int32_t>(result)).c_str());
  }
  if (!usable) probeFailed_ = true;
  probed_ = true;
  loopbackUsable_ = usable;
  return usable;
}

bool WasapiAudioServer::openLoopbackLocked(bool announce) {
  dropLoopbackLocked();
  IMMDevice* device = nullptr;
  HRESULT result = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (SUCCEEDED(result))
    result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&loopbackClient_));
  uint32_t rate = 0;
  WAVEFORMATEX format = waveFormat(pcmStereoFormat(kLinkRate));
  if (SUCCEEDED(result)) {
    rate = mixRate(loopbackClient_);
    result = loopbackClient_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                         AUDCLNT_STREAMFLAGS_LOOPBACK | kConvertFlags,
                                         bufferDuration(bufferMs_, kFloorMs), 0, &format, nullptr);
  }
  if (SUCCEEDED(result)) result = loopbackClient_->SetEventHandle(loopbackEvent_);
  if (SUCCEEDED(result))
    result = loopbackClient_->GetService(__uuidof(IAudioCaptureClient),
                                         reinterpret_cast<void**>(&loopbackCapture_));
  std::string name = device != nullptr ? endpointName(device) : std::string();
  std::string id = device != nullptr ? endpointId(device) : std::string();
  releaseCom(device);
  if (FAILED(result)) {
    debugPrintf("Audio: cannot record the default output %s: %s\n", name.c_str(),
                audioResultText(static_cast<int32_t>(result)).c_str());
    dropLoopbackLocked();
    loopbackUsable_ = false;
    return false;
  }
  loopbackUsable_ = true;
  loopbackEndpoint_ = id;
  loopbackFormat_ = pcmStereoFormat(kLinkRate);
  if (announce)
    debugPrintf("Audio: loopback of %s (%u Hz) as 16-bit stereo %u Hz\n", name.c_str(), rate,
                kLinkRate);
  else
    debugPrintf("Audio: loopback moves to %s (%u Hz)\n", name.c_str(), rate);
  running_ = false;
  applyActivityLocked();
  return true;
}

void WasapiAudioServer::dropLoopbackLocked() {
  if (loopbackClient_ != nullptr && running_) loopbackClient_->Stop();
  running_ = false;
  releaseCom(loopbackCapture_);
  releaseCom(loopbackClient_);
  loopbackEndpoint_.clear();
}

void WasapiAudioServer::applyActivityLocked() {
  bool run = started_ && active_;
  if (loopbackClient_ == nullptr || run == running_) return;
  if (run) {
    // What a stopped stream still holds is an earlier listener's audio: the reset drops it, so
    // that a stream that resumes is live.
    loopbackClient_->Reset();
    HRESULT result = loopbackClient_->Start();
    if (FAILED(result)) {
      loopbackFailedLocked(result);
      return;
    }
  } else {
    loopbackClient_->Stop();
  }
  running_ = run;
}

void WasapiAudioServer::loopbackFailedLocked(HRESULT result) {
  debugPrintf("Audio: the loopback stream failed (%s); on to the default output\n",
              audioResultText(static_cast<int32_t>(result)).c_str());
  dropLoopbackLocked();
  // The endpoint went (its stream is invalidated): the loop opens the default output's anew.
  ::SetEvent(defaultChangedEvent_);
}

void WasapiAudioServer::followDefaultOutputLocked() {
  if (!wanted_) {
    // News for the connection handler: a loopback that had failed can now be made.
    bool failedBefore = probeFailed_;
    if (!probeLoopbackLocked() || !failedBefore) return;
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
  if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
    id = endpointId(device);
    releaseCom(device);
  }
  if (loopbackClient_ != nullptr && id == loopbackEndpoint_) return;  // already there
  if (id.empty()) {
    debugOutput("Audio: no default output to record\n");
    dropLoopbackLocked();
    return;
  }
  (void)openLoopbackLocked(false);
}

AudioResult WasapiAudioServer::loopbackOpen(uint32_t bufferMs) {
  bool opened = false;
  runOnLoop([&] {
    wanted_ = false;
    started_ = false;
    bufferMs_ = bufferMs;
    opened = openLoopbackLocked(true);
    wanted_ = opened;
    // The connection handler hears of the next default output that can be recorded.
    if (!opened) probeFailed_ = true;
  });
  return opened ? kAudioOk : kAudioFailed;
}

AudioResult WasapiAudioServer::loopbackStart() {
  bool ok = false;
  runOnLoop([&] {
    if (!wanted_) return;
    started_ = true;
    applyActivityLocked();
    ok = true;
  });
  return ok ? kAudioOk : kAudioFailed;
}

void WasapiAudioServer::loopbackStop() {
  if (!loop_.joinable()) return;
  runOnLoop([&] {
    started_ = false;
    applyActivityLocked();
  });
}

void WasapiAudioServer::loopbackSetActive(bool active) {
  if (!loop_.joinable()) return;
  runOnLoop([&] {
    active_ = active;
    applyActivityLocked();
  });
}

void WasapiAudioServer::loopbackRelease() {
  if (!loop_.joinable()) return;
  runOnLoop([&] {
    wanted_ = false;
    started_ = false;
    dropLoopbackLocked();
  });
}

void WasapiAudioServer::loopbackRunPasses(LoopbackPass& pass) {
  runOnLoop([&] { pass_ = &pass; });
  loopbackWake();
}

void WasapiAudioServer::loopbackWake() {
  if (wakeEvent_ != nullptr) ::SetEvent(wakeEvent_);
}

void WasapiAudioServer::loopbackEndPasses() {
  if (!loop_.joinable()) return;
  runOnLoop([&] { pass_ = nullptr; });
}

void WasapiAudioServer::loopbackAwaitPassEnd() {
  if (!loop_.joinable() || onLoopThread()) return;
  // A pass runs with the layer's lock held: once it is ours, none is under way, and the next one
  // sees what was stored before.
  std::lock_guard<std::mutex> hold(lock_);
}

void WasapiAudioServer::runPassesLocked() {
  // A pass's own calls never lead into another one.
  if (pass_ == nullptr || inPass_) return;
  inPass_ = true;
  for (;;) {
    LoopbackPass::Next next = pass_->loopbackPass();
    if (next == LoopbackPass::Next::kEnd) pass_ = nullptr;
    if (next != LoopbackPass::Next::kAgain || pass_ == nullptr) break;
  }
  inPass_ = false;
}

AudioResult WasapiAudioServer::nextPacketSize(uint32_t& frames) {
  frames = 0;
  if (loopbackCapture_ == nullptr) return kAudioFailed;
  UINT32 pending = 0;
  HRESULT result = loopbackCapture_->GetNextPacketSize(&pending);
  if (FAILED(result)) {
    loopbackFailedLocked(result);
    return kAudioFailed;
  }
  frames = pending;
  return kAudioOk;
}

AudioResult WasapiAudioServer::getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) {
  data = nullptr;
  frames = 0;
  flags = 0;
  if (loopbackCapture_ == nullptr) return kAudioFailed;
  BYTE* bytes = nullptr;
  UINT32 count = 0;
  DWORD bufferFlags = 0;
  HRESULT result = loopbackCapture_->GetBuffer(&bytes, &count, &bufferFlags, nullptr, nullptr);
  if (FAILED(result)) {
    loopbackFailedLocked(result);
    return kAudioFailed;
  }
  if (result == AUDCLNT_S_BUFFER_EMPTY || count == 0) return kAudioFailed;
  data = bytes;
  frames = count;
  flags = (bufferFlags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? kPacketSilent : 0;
  return kAudioOk;
}

AudioResult WasapiAudioServer::releasePacket(uint32_t frames) {
  if (loopbackCapture_ == nullptr) return kAudioFailed;
  HRESULT result = loopbackCapture_->ReleaseBuffer(frames);
  if (FAILED(result)) {
    loopbackFailedLocked(result);
    return kAudioFailed;
  }
  return kAudioOk;
}

// ---------------------------------------------------------------------------------------------
// Capture devices

bool WasapiAudioServer::listSources(std::vector<AudioSourceInfo>& out) {
  out.clear();
  bool listed = false;
  runOnLoop([&] {
    IMMDeviceCollection* devices = nullptr;
    if (FAILED(enumerator_->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices))) return;
    UINT count = 0;
    devices->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      IMMDevice* device = nullptr;
      if (FAILED(devices->Item(i, &device))) continue;
      AudioSourceInfo source;
      source.name = endpointId(device);
      source.description = endpointName(device);
      std::string pinName = endpointText(device, kDeviceDescription);
      source.ports = inputPins(offeredInputs(device),
                               pinName.empty() ? source.description : pinName, kMaxPins);
      releaseCom(device);
      if (!source.name.empty()) out.push_back(std::move(source));
    }
    releaseCom(devices);
    IMMDevice* fallback = nullptr;
    if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, &fallback))) {
      putDefaultFirst(out, endpointId(fallback));
      releaseCom(fallback);
    }
    listed = true;
  });
  return listed;
}

AudioResult WasapiAudioServer::setActivePort(const std::string& source, const std::string& port) {
  if (port.empty()) return kAudioOk;  // the endpoint itself
  bool selected = false;
  runOnLoop([&] { selected = selectInputLocked(source, port); });
  if (!selected) debugPrintf("Audio: cannot select input %s of %s\n", port.c_str(), source.c_str());
  return selected ? kAudioOk : kAudioFailed;
}

bool WasapiAudioServer::selectInputLocked(const std::string& source, const std::string& port) {
  char* end = nullptr;
  unsigned long id = std::strtoul(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != 0) return false;
  IMMDevice* device = nullptr;
  if (FAILED(enumerator_->GetDevice(widened(source).c_str(), &device))) return false;
  IPart* selectorPart = nullptr;
  IAudioInputSelector* selector = findInputSelector(device, selectorPart);
  releaseCom(device);
  if (selector == nullptr) return false;
  bool selected = SUCCEEDED(selector->SetSelection(static_cast<UINT>(id), nullptr));
  selector->Release();
  selectorPart->Release();
  return selected;
}

AudioResult WasapiAudioServer::deviceCreate(const std::string& source) {
  bool made = false;
  runOnLoop([&] {
    dropDeviceLocked();
    IMMDevice* device = nullptr;
    HRESULT result = enumerator_->GetDevice(widened(source).c_str(), &device);
    if (SUCCEEDED(result))
      result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&deviceClient_));
    std::string name = device != nullptr ? endpointName(device) : source;
    releaseCom(device);
    if (FAILED(result)) {
      debugPrintf("Audio: cannot open %s: %s\n", name.c_str(),
                  audioResultText(static_cast<int32_t>(result)).c_str());
      releaseCom(deviceClient_);
      return;
    }
    AudioFormat mix;
    mix.samplesPerSec = mixRate(deviceClient_);
    deviceFormat_ = pcmStereoFormat(deviceRate(mix));
    deviceEndpoint_ = name;
    made = true;
  });
  return made ? kAudioOk : kAudioFailed;
}

AudioResult WasapiAudioServer::deviceConnect() {
  bool connected = false;
  runOnLoop([&] {
    if (deviceClient_ == nullptr) return;
    WAVEFORMATEX format = waveFormat(deviceFormat_);
    uint32_t ms = kDeviceBufferBytes / 4 * 1000 / deviceFormat_.samplesPerSec;
    HRESULT result = deviceClient_->Initialize(AUDCLNT_SHAREMODE_SHARED, kConvertFlags,
                                               bufferDuration(ms, kFloorMs), 0, &format, nullptr);
    if (SUCCEEDED(result)) result = deviceClient_->SetEventHandle(deviceEvent_);
    if (SUCCEEDED(result))
      result = deviceClient_->GetService(__uuidof(IAudioCaptureClient),
                                         reinterpret_cast<void**>(&deviceCapture_));
    if (FAILED(result)) {
      debugPrintf("Audio: cannot record %s: %s\n", deviceEndpoint_.c_str(),
                  audioResultText(static_cast<int32_t>(result)).c_str());
      return;
    }
    debugPrintf("Audio: recording %s as 16-bit stereo %u Hz\n", deviceEndpoint_.c_str(),
                deviceFormat_.samplesPerSec);
    deviceConnected_ = true;
    connected = true;
  });
  return connected ? kAudioOk : kAudioFailed;
}

AudioResult WasapiAudioServer::deviceStartDelivery(AudioBufferSink& sink) {
  if (delivery_.joinable()) return kAudioOk;
  if (!startLoop()) return kAudioFailed;
  sink_ = &sink;
  try {
    delivery_ = std::thread([this] { deliveryThread(); });
  } catch (const std::system_error&) {
    return kAudioFailed;
  }
  return kAudioOk;
}

bool WasapiAudioServer::deviceFormat(AudioFormat& out) {
  bool known = false;
  runOnLoop([&] {
    if (!deviceConnected_) return;
    out = deviceFormat_;
    known = true;
  });
  return known;
}

AudioResult WasapiAudioServer::deviceRun() {
  bool running = false;
  runOnLoop([&] {
    if (!deviceConnected_) return;
    {
      std::lock_guard<std::mutex> hold(runningLock_);
      deliveryRunning_ = true;
    }
    running = SUCCEEDED(deviceClient_->Start());
  });
  return running ? kAudioOk : kAudioFailed;
}

void WasapiAudioServer::deviceStop() {
  {
    // From here on no hand-over begins; one under way is not waited for.
    std::lock_guard<std::mutex> hold(runningLock_);
    deliveryRunning_ = false;
  }
  if (!loop_.joinable()) return;
  runOnLoop([&] { dropDeviceLocked(); });
}

void WasapiAudioServer::dropDeviceLocked() {
  {
    std::lock_guard<std::mutex> hold(runningLock_);
    deliveryRunning_ = false;
  }
  if (deviceClient_ != nullptr && deviceConnected_) deviceClient_->Stop();
  releaseCom(deviceCapture_);
  releaseCom(deviceClient_);
  deviceConnected_ = false;
}

void WasapiAudioServer::setDeviceEventHandler(std::function<void()> handler) {
  events_.setHandler(std::move(handler));
}

bool WasapiAudioServer::nextDeviceEvent(int& code) {
  return events_.next(code);
}

void WasapiAudioServer::deviceEnded() {
  {
    std::lock_guard<std::mutex> hold(runningLock_);
    if (!deliveryRunning_) return;
    deliveryRunning_ = false;
  }
  events_.post(kStreamEnded);
}

size_t WasapiAudioServer::takePacket() {
  std::lock_guard<std::mutex> hold(lock_);
  {
    std::lock_guard<std::mutex> running(runningLock_);
    if (!deliveryRunning_) return 0;
  }
  if (deviceCapture_ == nullptr) return 0;
  UINT32 pending = 0;
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  HRESULT result = deviceCapture_->GetNextPacketSize(&pending);
  if (SUCCEEDED(result) && pending == 0) return 0;
  if (SUCCEEDED(result))
    result = deviceCapture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
  if (FAILED(result)) {
    // The device went away (unplugged, disabled): the stream's end.
    debugPrintf("Audio: %s ends (%s)\n", deviceEndpoint_.c_str(),
                audioResultText(static_cast<int32_t>(result)).c_str());
    deviceEnded();
    return 0;
  }
  if (result == AUDCLNT_S_BUFFER_EMPTY || frames == 0) return 0;
  size_t bytes =
      std::min<size_t>(static_cast<size_t>(frames) * deviceFormat_.blockAlign, buffer_.size());
  copyPacket(buffer_.data(), data, bytes,
             (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? kPacketSilent : 0);
  deviceCapture_->ReleaseBuffer(frames);
  return bytes;
}

void WasapiAudioServer::deliveryThread() {
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HANDLE events[] = {quitDeliveryEvent_, deviceEvent_};
  while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    // Every packet the stream holds: each copied out under the layer's lock, handed over in
    // pieces of at most 1024 bytes with no lock held.
    for (size_t bytes = takePacket(); bytes > 0; bytes = takePacket()) {
      for (size_t offset = 0; offset < bytes; offset += kPieceBytes) {
        {
          std::lock_guard<std::mutex> hold(runningLock_);
          if (!deliveryRunning_) break;
        }
        size_t piece = std::min(kPieceBytes, bytes - offset);
        sink_->bufferCallback(buffer_.data() + offset, static_cast<int32_t>(piece));
      }
    }
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
}

std::unique_ptr<AudioServer> makeAudioServer() {
  return std::make_unique<WasapiAudioServer>();
}

}  // namespace tw
