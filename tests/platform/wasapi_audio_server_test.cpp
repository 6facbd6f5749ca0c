// The Core Audio layer against fakes of the endpoints' COM interfaces: what Wine cannot show (the
// loopback, the move to a new default output, a stream whose endpoint goes) and what the capture
// devices ask of their endpoints.
#include "platform/win32/wasapi_audio_server.h"

#include <devicetopology.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Base of the fakes: it supplies the IUnknown part, so a fake writes only the methods of its one
// interface. The count starts at 1, so whoever calls `new` already owns a reference and must pass
// it on or release it. The objects delete themselves and therefore have to live on the heap.
template <typename Interface>
class Com : public Interface {
 public:
  Com() = default;
  virtual ~Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone after the next line, when the
    // member can no longer be read.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *object = static_cast<Interface*>(this);
      // The caller gets a reference of its own, to be released apart from the one it asked
      // through.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// The frame count stands beside the bytes and is not derived from them. The fixture's deliver()
// keeps the two in step at 4 bytes a frame.
struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  DWORD flags = 0;
};

// One stream a client was made for: what it was asked, and the packets it holds.
struct Stream {
  std::string endpoint;
  bool initialised = false;
  DWORD flags = 0;
  REFERENCE_TIME duration = 0;
  WAVEFORMATEX format{};
  // The handle the layer gave to SetEventHandle. It stays null until then, and deliver() signals
  // it to stand in for the engine.
  HANDLE event = nullptr;
  std::vector<std::string> calls;  // Start, Stop, Reset
  std::deque<Packet> packets;
  HRESULT failure = S_OK;  // what the packet calls answer from now on
  // Set when the FakeClient is destroyed, that is when its last reference goes. The record itself
  // is shared with the rig, so a test can still read it afterwards.
  bool released = false;
};

// The fake system: its endpoints, its defaults and every stream made, under one lock.
struct Rig {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> names;  // id -> friendly name
  std::vector<std::string> captureIds;
  // An empty id, here or for the capture default, means there is no such endpoint, and
  // GetDefaultAudioEndpoint then answers "not found".
  std::string defaultRender = "speakers";
  std::string defaultCapture;
  std::vector<std::shared_ptr<Stream>> streams;
  // The registered listener, null while there is none. The enumerator holds a reference for it
  // from registering to unregistering, and tests call it directly to play the system's news.
  IMMNotificationClient* notifications = nullptr;
  HRESULT loopbackService = S_OK;  // what a loopback client's capture service answers
  uint32_t mixRate = 48000;
  // The inputs ahead of an endpoint's input selector (local id, name); none: no topology.
  std::map<std::string, std::vector<std::pair<UINT, std::string>>> inputs;
  std::vector<std::pair<std::string, UINT>> selections;  // (endpoint, input) as selected

  void note() { changed.notify_all(); }
  // Waits until `done` holds (10 s at most), lock held by the caller's `hold`.
  bool waitFor(std::unique_lock<std::mutex>& hold, const std::function<bool()>& done) {
    // `done` runs with the lock held, so it may read the rig and the streams but must not lock
    // again. The result is the last value of `done`, so false means the time ran out with the
    // condition still unmet.
    return changed.wait_for(hold, 10s, done);
  }
  // The newest stream, or null before the first. The caller holds the lock. Streams are not taken
  // off the list when their client goes, so a test that needs an earlier one keeps its own
  // pointer.
  std::shared_ptr<Stream> last() { return streams.empty() ? nullptr : streams.back(); }
};

// COM strings handed out by a callee are freed by the caller with CoTaskMemFree, so they have to
// come from the task allocator. The extra character is the terminating zero.
LPWSTR taskText(const std::string& text) {
  std::wstring wide = widened(text);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return out;
}

class FakeCapture : public Com<IAudioCaptureClient> {
 public:
  FakeCapture(Rig& rig, std::shared_ptr<Stream> stream) : rig_(rig), stream_(std::move(stream)) {}
  // Hands out the front packet without removing it. The pointer leads into the queue's own bytes
  // and stays good until ReleaseBuffer: a deque does not move its elements when deliver() appends
  // another, so the reader may use the data without the lock.
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*,
                                      UINT64*) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    // The failure comes before the queue is looked at, so a stream marked as failed gives no more
    // data even if packets are waiting.
    if (FAILED(stream_->failure)) return stream_->failure;
    if (stream_->packets.empty()) {
      *frames = 0;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    Packet& packet = stream_->packets.front();
    *data = packet.bytes.data();
    *frames = packet.frames;
    *flags = packet.flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    // A packet is given back whole or not at all: for one of 441 frames, a release of 440 is
    // refused and the packet stays at the front.
    if (stream_->packets.empty() || stream_->packets.front().frames != frames) return E_INVALIDARG;
    stream_->packets.pop_front();
    // Wakes tests that wait for the queue to run empty.
    rig_.note();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    if (FAILED(stream_->failure)) return stream_->failure;
    *frames = stream_->packets.empty() ? 0 : stream_->packets.front().frames;
    return S_OK;
  }

 private:
  Rig& rig_;
  std::shared_ptr<Stream> stream_;
};

class FakeClient : public Com<IAudioClient> {
 public:
  FakeClient(Rig& rig, std::shared_ptr<Stream> stream) : rig_(rig), stream_(std::move(stream)) {}
  // The destructor takes the rig's lock, so the last Release of a client must come from a thread
  // that does not hold it. This is why tests unlock before they release the loopback or let the
  // layer go.
  ~FakeClient() override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    stream_->released = true;
    rig_.note();
  }
  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                       REFERENCE_TIME, const WAVEFORMATEX* format,
                                       LPCGUID) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    // Refuses anything but shared mode, so a layer that asked for exclusive use of the endpoint
    // would fail here and leave the stream uninitialised.
    if (mode != AUDCLNT_SHAREMODE_SHARED || format == nullptr) return E_INVALIDARG;
    stream_->initialised = true;
    stream_->flags = flags;
    stream_->duration = duration;
    // Copies the plain WAVEFORMATEX alone. Extension bytes that follow an extensible format are
    // not kept, so tests can check the basic fields only.
    stream_->format = *format;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                              WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  // The caller owns the block and frees it with CoTaskMemFree. The rate comes from the rig, so a
  // test can set it apart from the rate it expects the layer to ask for.
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    // The engine's usual mix format: extensible float stereo.
    auto* mix = static_cast<WAVEFORMATEXTENSIBLE*>(::CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    std::memset(mix, 0, sizeof(*mix));
    mix->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    mix->Format.nChannels = 2;
    mix->Format.nSamplesPerSec = rig_.mixRate;
    mix->Format.wBitsPerSample = 32;
    // Two channels of 32 bits make 8 bytes a frame, so at 48000 Hz the average below is 384000
    // bytes a second.
    mix->Format.nBlockAlign = 8;
    mix->Format.nAvgBytesPerSec = rig_.mixRate * 8;
    // Counts the bytes that follow the WAVEFORMATEX part: 40 less 18, which is 22.
    mix->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    mix->Samples.wValidBitsPerSample = 32;
    mix->dwChannelMask = 3;
    mix->SubFormat = GUID{3, 0, 0x10, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    *format = &mix->Format;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Start() override { return record("Start"); }
  HRESULT STDMETHODCALLTYPE Stop() override { return record("Stop"); }
  HRESULT STDMETHODCALLTYPE Reset() override { return record("Reset"); }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    stream_->event = event;
    return S_OK;
  }
  // Serves the capture service and no other, and only after Initialize, as the real client does.
  // The FakeCapture shares the stream record but holds no reference to this client, so `released`
  // speaks of the client alone.
  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != __uuidof(IAudioCaptureClient)) return E_NOINTERFACE;
    {
      std::lock_guard<std::mutex> hold(rig_.lock);
      if (!stream_->initialised) return AUDCLNT_E_NOT_INITIALIZED;
      // The refusal applies to streams initialised with the loopback flag. An ordinary capture
      // stream still gets its service when a test sets the rig to refuse loopback.
      if ((stream_->flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0 && FAILED(rig_.loopbackService))
        return rig_.loopbackService;
    }
    *object = static_cast<IAudioCaptureClient*>(new FakeCapture(rig_, stream_));
    return S_OK;
  }

 private:
  // Logs the call under the lock and wakes the waiters. Tests compare the whole list, so an extra
  // or misplaced Start, Stop or Reset shows up.
  HRESULT record(const char* call) {
    std::lock_guard<std::mutex> hold(rig_.lock);
    stream_->calls.push_back(call);
    rig_.note();
    return S_OK;
  }
  Rig& rig_;
  std::shared_ptr<Stream> stream_;
};

class FakeStore : public Com<IPropertyStore> {
 public:
  explicit FakeStore(std::string name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    ::PropVariantInit(value);
    // The value is still VT_EMPTY here, which is how a property store reports a property it lacks:
    // success without a value. Only the property's number is compared, not its format id.
    if (key.pid != 14) return S_OK;  // only the friendly name: no description
    value->vt = VT_LPWSTR;
    // PropVariantClear frees a VT_LPWSTR with the task allocator, hence taskText and not a pointer
    // into `name_`.
    value->pwszVal = taskText(name_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

 private:
  std::string name_;
};

// The adapter's topology ahead of a capture endpoint: the endpoint's connector meets a pin of the
// adapter, fed by an input selector, fed by the inputs.
class FakePart : public Com<IPart> {
 public:
  // Takes over one reference to each part in `incoming`: the caller must not release them, and the
  // destructor does.
  FakePart(Rig& rig, std::string endpoint, UINT id, std::string name, bool selector,
           std::vector<IPart*> incoming)
      : rig_(rig),
        endpoint_(std::move(endpoint)),
        id_(id),
        name_(std::move(name)),
        selector_(selector),
        incoming_(std::move(incoming)) {}
  ~FakePart() override {
    for (IPart* part : incoming_) part->Release();
  }
  HRESULT STDMETHODCALLTYPE GetName(LPWSTR* name) override {
    *name = taskText(name_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLocalId(UINT* id) override {
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetGlobalId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPartType(PartType*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSubType(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetControlInterfaceCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetControlInterface(UINT, IControlInterface**) override {
    return E_NOTIMPL;
  }
  // Defined further down, as is Activate, because they create a FakePartsList and a FakeSelector,
  // which are not yet declared at this point.
  HRESULT STDMETHODCALLTYPE EnumPartsIncoming(IPartsList** parts) override;
  HRESULT STDMETHODCALLTYPE EnumPartsOutgoing(IPartsList**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTopologyObjects(IDeviceTopology**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Activate(DWORD, REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE RegisterControlChangeCallback(REFGUID, IControlChangeNotify*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeCallback(IControlChangeNotify*) override {
    return E_NOTIMPL;
  }

 private:
  Rig& rig_;
  std::string endpoint_;
  UINT id_;
  std::string name_;
  bool selector_;
  std::vector<IPart*> incoming_;
};

class FakePartsList : public Com<IPartsList> {
 public:
  // The parts still belong to the FakePart they came from, so the list adds references of its own.
  // It can then outlive that part, and its destructor gives back just what was added here.
  explicit FakePartsList(std::vector<IPart*> parts) : parts_(std::move(parts)) {
    for (IPart* part : parts_) part->AddRef();
  }
  ~FakePartsList() override {
    for (IPart* part : parts_) part->Release();
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    *count = static_cast<UINT>(parts_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPart(UINT index, IPart** part) override {
    if (index >= parts_.size()) return E_INVALIDARG;
    *part = parts_[index];
    (*part)->AddRef();
    return S_OK;
  }

 private:
  std::vector<IPart*> parts_;
};

class FakeSelector : public Com<IAudioInputSelector> {
 public:
  FakeSelector(Rig& rig, std::string endpoint) : rig_(rig), endpoint_(std::move(endpoint)) {}
  HRESULT STDMETHODCALLTYPE GetSelection(UINT*) override { return E_NOTIMPL; }
  // Accepts an id only if the rig lists it among the endpoint's inputs, and records the accepted
  // ones alone. With inputs 5, 7 and 2 on "mic", 7 adds ("mic", 7) to the selections, while 9 is
  // refused and leaves no trace.
  HRESULT STDMETHODCALLTYPE SetSelection(UINT id, LPCGUID) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    for (const auto& input : rig_.inputs[endpoint_])
      if (input.first == id) {
        rig_.selections.emplace_back(endpoint_, id);
        return S_OK;
      }
    return E_INVALIDARG;
  }

 private:
  Rig& rig_;
  std::string endpoint_;
};

HRESULT FakePart::EnumPartsIncoming(IPartsList** parts) {
  *parts = new FakePartsList(incoming_);
  return S_OK;
}

HRESULT FakePart::Activate(DWORD, REFIID iid, void** object) {
  *object = nullptr;
  // Asking a part for the selector interface is how a caller tells the selector from pins and
  // inputs: those answer E_NOINTERFACE.
  if (!selector_ || iid != __uuidof(IAudioInputSelector)) return E_NOINTERFACE;
  *object = static_cast<IAudioInputSelector*>(new FakeSelector(rig_, endpoint_));
  return S_OK;
}

class FakeConnector : public Com<IConnector> {
 public:
  // The endpoint's own connector (`across` set) or the adapter's pin it meets (`pin` set).
  FakeConnector(IConnector* across, IPart* pin) : across_(across), pin_(pin) {}
  // Owns the one reference it was given, to the connector across or to the pin. Releasing the
  // endpoint's connector thus takes down the whole chain behind it, unless someone else still
  // holds a piece.
  ~FakeConnector() override {
    if (across_ != nullptr) across_->Release();
    if (pin_ != nullptr) pin_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // A connector is also a part of its topology, reached by QueryInterface. Here the part is a
    // separate object, so the query goes on to it and the reference returned counts on the pin.
    // The endpoint's own connector has no pin and refuses IPart.
    if (pin_ != nullptr && iid == __uuidof(IPart)) return pin_->QueryInterface(iid, object);
    return Com<IConnector>::QueryInterface(iid, object);
  }
  HRESULT STDMETHODCALLTYPE GetType(ConnectorType*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDataFlow(DataFlow*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectTo(IConnector*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsConnected(WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** other) override {
    // The adapter's side does not lead back to the endpoint, so a walk goes one way.
    if (across_ == nullptr) return E_NOTFOUND;
    *other = across_;
    across_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectorIdConnectedTo(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceIdConnectedTo(LPWSTR*) override { return E_NOTIMPL; }

 private:
  IConnector* across_;
  IPart* pin_;
};

class FakeTopology : public Com<IDeviceTopology> {
 public:
  // Builds the chain from its far end: inputs, selector, pin, the adapter's connector, then the
  // endpoint's. Each object's first reference passes to the next one built, so releasing
  // `connector_` is enough to free all of them. It reads the rig without locking because
  // FakeEndpoint::Activate already holds the lock.
  FakeTopology(Rig& rig, const std::string& endpoint) {
    std::vector<IPart*> inputs;
    for (const auto& [id, name] : rig.inputs[endpoint])
      inputs.push_back(new FakePart(rig, endpoint, id, name, false, {}));
    // The ids 100 and 101 must stay apart from the input ids a test puts in the rig.
    IPart* selector = new FakePart(rig, endpoint, 100, "Mux", true, std::move(inputs));
    IPart* pin = new FakePart(rig, endpoint, 101, "Pin", false, {selector});
    connector_ = new FakeConnector(new FakeConnector(nullptr, pin), nullptr);
  }
  ~FakeTopology() override { connector_->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectorCount(UINT* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnector(UINT index, IConnector** connector) override {
    if (index != 0) return E_INVALIDARG;
    *connector = connector_;
    connector_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSubunitCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSubunit(UINT, ISubUnit**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPartById(UINT, IPart**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSignalPath(IPart*, IPart*, WINBOOL, IPartsList**) override {
    return E_NOTIMPL;
  }

 private:
  IConnector* connector_;
};

class FakeEndpoint : public Com<IMMDevice> {
 public:
  FakeEndpoint(Rig& rig, std::string id) : rig_(rig), id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
    *object = nullptr;
    if (iid == __uuidof(IDeviceTopology)) {
      std::lock_guard<std::mutex> hold(rig_.lock);
      // An endpoint without an entry in `inputs` has no topology at all. The check uses count()
      // because operator[] would create the entry and make the endpoint seem to have one the next
      // time.
      if (rig_.inputs.count(id_) == 0) return E_NOINTERFACE;
      *object = static_cast<IDeviceTopology*>(new FakeTopology(rig_, id_));
      return S_OK;
    }
    if (iid != __uuidof(IAudioClient)) return E_NOINTERFACE;
    // Each activation makes a new record, so a reopened loopback appears as a further entry in
    // `streams` and not as a change to the old one. It is listed before it is initialised or
    // started, so waiting tests also look at its calls.
    auto stream = std::make_shared<Stream>();
    stream->endpoint = id_;
    {
      std::lock_guard<std::mutex> hold(rig_.lock);
      rig_.streams.push_back(stream);
      rig_.note();
    }
    *object = static_cast<IAudioClient*>(new FakeClient(rig_, stream));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** store) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    *store = new FakeStore(rig_.names[id_]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    *id = taskText(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  Rig& rig_;
  std::string id_;
};

class FakeCollection : public Com<IMMDeviceCollection> {
 public:
  FakeCollection(Rig& rig, std::vector<std::string> ids) : rig_(rig), ids_(std::move(ids)) {}
  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    *count = static_cast<UINT>(ids_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    if (index >= ids_.size()) return E_INVALIDARG;
    *device = new FakeEndpoint(rig_, ids_[index]);
    return S_OK;
  }

 private:
  Rig& rig_;
  std::vector<std::string> ids_;
};

class FakeEnumerator : public Com<IMMDeviceEnumerator> {
 public:
  explicit FakeEnumerator(Rig& rig) : rig_(rig) {}
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD,
                                               IMMDeviceCollection** devices) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    *devices =
        new FakeCollection(rig_, flow == eCapture ? rig_.captureIds : std::vector<std::string>{});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole,
                                                    IMMDevice** device) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    const std::string& id = flow == eRender ? rig_.defaultRender : rig_.defaultCapture;
    if (id.empty()) {
      *device = nullptr;
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    *device = new FakeEndpoint(rig_, id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
    *device = new FakeEndpoint(rig_, narrowed(id));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    // The listener is kept beyond this call, so it needs a reference. Unregistering the same
    // pointer gives it back, and a different pointer is refused.
    client->AddRef();
    rig_.notifications = client;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    if (client != rig_.notifications) return E_INVALIDARG;
    rig_.notifications = nullptr;
    client->Release();
    return S_OK;
  }

 private:
  Rig& rig_;
};

// The packets a pass read, as the capture logic reads them.
struct Read {
  uint32_t frames;
  uint32_t flags;
  uint8_t first;
};

// Stands in for the capture logic: one pass drains the queue by asking for the size, getting the
// packet, recording it and giving it back. The calls into the layer are made without the rig's
// lock, since the fakes beneath take it themselves.
class RecordingPass : public LoopbackPass {
 public:
  RecordingPass(AudioServer& audio, Rig& rig) : audio_(audio), rig_(rig) {}
  Next loopbackPass() override {
    uint32_t frames = 0;
    // Ends on an empty queue and on a failure alike. The pass does not tell them apart, so dealing
    // with a lost endpoint is left to the layer.
    while (audio_.nextPacketSize(frames) == kAudioOk && frames > 0) {
      const uint8_t* data = nullptr;
      uint32_t flags = 0;
      if (audio_.getPacket(data, frames, flags) != kAudioOk) break;
      {
        std::lock_guard<std::mutex> hold(rig_.lock);
        // The bytes of a silent packet carry no meaning, so they are not read and 0 is recorded in
        // their place.
        reads.push_back({frames, flags, (flags & kPacketSilent) == 0 ? data[0] : uint8_t{0}});
        rig_.note();
      }
      if (audio_.releasePacket(frames) != kAudioOk) break;
    }
    return Next::kWait;
  }
  std::vector<Read> reads;  // the rig's lock

 private:
  AudioServer& audio_;
  Rig& rig_;
};

// The rig outlives the layer, which is a local of each test. A test that ends with a lock guard
// declares it after the layer, so the lock is free again by the time the layer is destroyed and
// its clients go.
class WasapiLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.names = {{"speakers", "Speakers"},
                 {"headset", "Headset"},
                 {"mic", "Microphone"},
                 {"line", "Line In"}};
    rig.captureIds = {"mic", "line"};
    rig.defaultCapture = "line";
  }
  std::unique_ptr<WasapiAudioServer> makeLayer() {
    return std::make_unique<WasapiAudioServer>([this] { return new FakeEnumerator(rig); });
  }
  // Puts a packet on `stream` and signals its event, as the engine does each period.
  void deliver(const std::shared_ptr<Stream>& stream, uint32_t frames, DWORD flags, uint8_t fill) {
    HANDLE event = nullptr;
    {
      std::lock_guard<std::mutex> hold(rig.lock);
      // A frame of 16-bit stereo is 4 bytes, so 600 frames make 2400 bytes.
      stream->packets.push_back(
          {std::vector<uint8_t>(static_cast<size_t>(frames) * 4, fill), frames, flags});
      event = stream->event;
    }
    // An ASSERT returns from this helper alone. The test is marked as failed but runs on after the
    // call.
    ASSERT_NE(event, nullptr);
    ::SetEvent(event);
  }

  Rig rig;
};

// Tests compare for equality, so a flag too many fails as well as one too few. The conversion
// flags let the engine deliver the format asked for when the endpoint mixes in another.
constexpr DWORD kLoopbackFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                 AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                 AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

TEST_F(WasapiLayer, WhereTheLoopbackIsRefusedThereIsNone) {
  rig.loopbackService = AUDCLNT_E_WRONG_ENDPOINT_TYPE;  // as under Wine
  auto layer = makeLayer();
  // The loop starts even where loopback is refused: the refusal shows in connected() and
  // loopbackOpen, not here.
  ASSERT_TRUE(layer->startLoop());
  EXPECT_FALSE(layer->connected());
  EXPECT_NE(layer->loopbackOpen(40), kAudioOk);
  std::lock_guard<std::mutex> hold(rig.lock);
  for (const auto& stream : rig.streams) EXPECT_TRUE(stream->released) << "nothing kept";
}

TEST_F(WasapiLayer, WithoutAnOutputThereIsNoLoopback) {
  rig.defaultRender.clear();
  auto layer = makeLayer();
  EXPECT_FALSE(layer->connected());
  EXPECT_NE(layer->loopbackOpen(40), kAudioOk);
}

TEST_F(WasapiLayer, TheLoopbackRecordsTheDefaultOutputInTheLinkFormatAndResumesLive) {
  auto layer = makeLayer();
  EXPECT_TRUE(layer->connected());
  ASSERT_EQ(layer->loopbackOpen(40), kAudioOk);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    stream = rig.last();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->endpoint, "speakers");
    EXPECT_EQ(stream->flags, kLoopbackFlags);
    // REFERENCE_TIME counts units of 100 ns, so 40 ms is 40 × 10000 = 400000.
    EXPECT_EQ(stream->duration, 400000) << "40 ms";
    EXPECT_EQ(stream->format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(stream->format.nChannels, 2);
    EXPECT_EQ(stream->format.nSamplesPerSec, 44100u) << "whatever the output's mix rate";
    EXPECT_EQ(stream->format.wBitsPerSample, 16);
    EXPECT_EQ(stream->format.nBlockAlign, 4);
    EXPECT_NE(stream->event, nullptr) << "event-driven";
    EXPECT_TRUE(stream->calls.empty()) << "not running before Start";
  }
  AudioFormat format = layer->loopbackFormat();
  EXPECT_EQ(format.formatTag, AudioFormat::kTagPcm);
  EXPECT_EQ(format.samplesPerSec, 44100u);
  EXPECT_EQ(format.bitsPerSample, 16);
  EXPECT_EQ(format.blockAlign, 4);

  RecordingPass pass(*layer, rig);
  layer->loopbackRunPasses(pass);
  ASSERT_EQ(layer->loopbackStart(), kAudioOk);
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    EXPECT_TRUE(stream->calls.empty()) << "started, but nobody takes the audio yet";
  }
  layer->loopbackSetActive(true);
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    EXPECT_EQ(stream->calls, (std::vector<std::string>{"Reset", "Start"}));
  }

  // The stream's event runs a pass, which reads every packet; a silent one says so.
  deliver(stream, 441, 0, 0x11);
  // Filled with 0x22 although marked silent, and its flag must reach the reader as kPacketSilent.
  deliver(stream, 441, AUDCLNT_BUFFERFLAGS_SILENT, 0x22);
  {
    std::unique_lock<std::mutex> hold(rig.lock);
    // Each read is recorded before its packet is given back: both are waited for.
    ASSERT_TRUE(
        rig.waitFor(hold, [&] { return pass.reads.size() == 2 && stream->packets.empty(); }));
    EXPECT_EQ(pass.reads[0].frames, 441u);
    EXPECT_EQ(pass.reads[0].flags, 0u);
    EXPECT_EQ(pass.reads[0].first, 0x11);
    EXPECT_EQ(pass.reads[1].flags, kPacketSilent);
  }

  // Nobody listens: the stream stops; when someone does again, what it held is dropped first.
  layer->loopbackSetActive(false);
  layer->loopbackSetActive(true);
  // The stream is active at this point, so stopping the loopback adds the last Stop to the list
  // below.
  layer->loopbackStop();
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    EXPECT_EQ(stream->calls,
              (std::vector<std::string>{"Reset", "Start", "Stop", "Reset", "Start", "Stop"}));
  }
  // The pass was declared after the layer and is destroyed before it, so the passes are ended
  // while it still exists.
  layer->loopbackEndPasses();
  layer->loopbackRelease();
  std::lock_guard<std::mutex> hold(rig.lock);
  EXPECT_TRUE(stream->released);
}

TEST_F(WasapiLayer, TheLoopbackMovesToANewDefaultOutput) {
  auto layer = makeLayer();
  ASSERT_EQ(layer->loopbackOpen(40), kAudioOk);
  ASSERT_EQ(layer->loopbackStart(), kAudioOk);
  layer->loopbackSetActive(true);
  std::shared_ptr<Stream> first;
  IMMNotificationClient* notifications = nullptr;
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    first = rig.last();
    rig.defaultRender = "headset";
    // Only the pointer is taken under the lock. The news is given without it, because what the
    // layer does in response may lead back into fakes that lock.
    notifications = rig.notifications;
  }
  ASSERT_NE(notifications, nullptr) << "the layer listens to the endpoints' news";
  // News of other roles and of the inputs is not a move.
  notifications->OnDefaultDeviceChanged(eCapture, eConsole, L"mic");
  notifications->OnDefaultDeviceChanged(eRender, eConsole, L"headset");
  std::unique_lock<std::mutex> hold(rig.lock);
  ASSERT_TRUE(rig.waitFor(hold, [&] {
    auto last = rig.last();
    // The new stream is listed as soon as its client is activated, so its endpoint alone would not
    // show that it runs. Start has to be its latest call.
    return last->endpoint == "headset" && !last->calls.empty() && last->calls.back() == "Start";
  })) << "a running loopback runs on at the new default output";
  // Checked at once, without a further wait: the old client must already be gone when the new
  // stream starts.
  EXPECT_TRUE(first->released);
  EXPECT_EQ(rig.last()->flags, kLoopbackFlags);
  EXPECT_EQ(rig.last()->format.nSamplesPerSec, 44100u);
  // Releasing the loopback destroys the client, whose destructor takes this lock.
  hold.unlock();
  layer->loopbackRelease();
}

TEST_F(WasapiLayer, ALoopbackWhoseEndpointWentIsMadeAgainOnTheDefaultOutput) {
  auto layer = makeLayer();
  RecordingPass pass(*layer, rig);
  layer->loopbackRunPasses(pass);
  ASSERT_EQ(layer->loopbackOpen(40), kAudioOk);
  ASSERT_EQ(layer->loopbackStart(), kAudioOk);
  layer->loopbackSetActive(true);
  std::shared_ptr<Stream> first;
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    first = rig.last();
    first->failure = AUDCLNT_E_DEVICE_INVALIDATED;
    // The default changes without any news being sent, so the move can only come from the failure
    // the pass meets.
    rig.defaultRender = "headset";
  }
  layer->loopbackWake();  // the pass finds the stream invalidated
  std::unique_lock<std::mutex> hold(rig.lock);
  ASSERT_TRUE(rig.waitFor(hold, [&] {
    auto last = rig.last();
    return last->endpoint == "headset" && !last->calls.empty() && last->calls.back() == "Start";
  }));
  EXPECT_TRUE(first->released);
  hold.unlock();
  layer->loopbackEndPasses();
  layer->loopbackRelease();
}

TEST_F(WasapiLayer, AnOutputThatAppearsIsNewsForTheConnectionHandler) {
  rig.defaultRender.clear();
  auto layer = makeLayer();
  std::atomic<int> news{0};
  layer->setConnectionHandler([&] {
    ++news;
    // Locking between the count and the wake-up matters: a waiter holds the lock from its check
    // until it sleeps, so the wake-up cannot fall in between and be lost.
    std::lock_guard<std::mutex> hold(rig.lock);
    rig.note();
  });
  EXPECT_FALSE(layer->connected());
  IMMNotificationClient* notifications = nullptr;
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    rig.defaultRender = "headset";
    notifications = rig.notifications;
  }
  ASSERT_NE(notifications, nullptr);
  notifications->OnDefaultDeviceChanged(eRender, eConsole, L"headset");
  std::unique_lock<std::mutex> hold(rig.lock);
  EXPECT_TRUE(rig.waitFor(hold, [&] { return news.load() == 1; }));
  hold.unlock();
  EXPECT_TRUE(layer->connected());
}

TEST_F(WasapiLayer, CaptureEndpointsAreListedDefaultFirstWithOnePinEach) {
  auto layer = makeLayer();
  std::vector<AudioSourceInfo> sources;
  ASSERT_TRUE(layer->listSources(sources));
  ASSERT_EQ(sources.size(), 2u);
  // The rig lists "mic" first, so finding "line" here shows that the default was moved to the
  // front.
  EXPECT_EQ(sources[0].name, "line") << "the default capture endpoint leads";
  EXPECT_EQ(sources[0].description, "Line In");
  EXPECT_EQ(sources[1].name, "mic");
  EXPECT_EQ(sources[1].description, "Microphone");
  for (const auto& source : sources) {
    ASSERT_EQ(source.ports.size(), 1u) << "no topology: the endpoint is its one input";
    EXPECT_EQ(source.ports[0].name, "");
    EXPECT_EQ(source.ports[0].description, source.description);
  }
  EXPECT_EQ(layer->setActivePort("mic", ""), kAudioOk);
}

TEST_F(WasapiLayer, TheInputsOfAnEndpointsSelectorAreItsPinsAndSelectable) {
  // The ids are not in ascending order, so the checks below would notice inputs sorted by id. The
  // decimal text of the id becomes the port's name.
  rig.inputs["mic"] = {{5, "Microphone"}, {7, "Line In"}, {2, "CD"}};
  auto layer = makeLayer();
  std::vector<AudioSourceInfo> sources;
  ASSERT_TRUE(layer->listSources(sources));
  ASSERT_EQ(sources.size(), 2u);
  ASSERT_EQ(sources[1].name, "mic");
  const auto& pins = sources[1].ports;
  ASSERT_EQ(pins.size(), 3u) << "in the order the endpoint offers them";
  EXPECT_EQ(pins[0].name, "5");
  EXPECT_EQ(pins[0].description, "Microphone");
  EXPECT_EQ(pins[1].name, "7");
  EXPECT_EQ(pins[1].description, "Line In");
  EXPECT_EQ(pins[2].name, "2");
  EXPECT_EQ(pins[2].description, "CD");
  EXPECT_EQ(sources[0].ports.size(), 1u) << "the other endpoint offers none";

  EXPECT_EQ(layer->setActivePort("mic", "7"), kAudioOk);
  EXPECT_NE(layer->setActivePort("mic", "9"), kAudioOk) << "an input the selector lacks";
  EXPECT_NE(layer->setActivePort("mic", "seven"), kAudioOk);
  EXPECT_NE(layer->setActivePort("line", "5"), kAudioOk) << "an endpoint without a selector";
  std::lock_guard<std::mutex> hold(rig.lock);
  // One entry for four calls: the three refused ones reached no selection.
  EXPECT_EQ(rig.selections, (std::vector<std::pair<std::string, UINT>>{{"mic", 7}}));
}

class RecordingSink : public AudioBufferSink {
 public:
  explicit RecordingSink(Rig& rig) : rig_(rig) {}
  // Copies the piece, so the test can look at it after the callback has returned and whatever
  // becomes of the caller's buffer.
  void bufferCallback(const uint8_t* data, int32_t length) override {
    std::lock_guard<std::mutex> hold(rig_.lock);
    pieces.emplace_back(data, data + length);
    rig_.note();
  }
  std::vector<std::vector<uint8_t>> pieces;  // the rig's lock

 private:
  Rig& rig_;
};

TEST_F(WasapiLayer, ACaptureDeviceRunsAtItsMixRateAndIsHandedOverInPieces) {
  // Differs both from the rig's usual 48000 and from the loopback's 44100, so a fixed rate in the
  // layer would be noticed.
  rig.mixRate = 96000;
  auto layer = makeLayer();
  RecordingSink sink(rig);
  ASSERT_EQ(layer->deviceCreate("mic"), kAudioOk);
  ASSERT_EQ(layer->deviceConnect(), kAudioOk);
  ASSERT_EQ(layer->deviceStartDelivery(sink), kAudioOk);
  AudioFormat format;
  ASSERT_TRUE(layer->deviceFormat(format));
  EXPECT_EQ(format.formatTag, AudioFormat::kTagPcm);
  EXPECT_EQ(format.samplesPerSec, 96000u);
  EXPECT_EQ(format.channels, 2);
  EXPECT_EQ(format.bitsPerSample, 16);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    stream = rig.last();
    EXPECT_EQ(stream->endpoint, "mic");
    EXPECT_EQ(stream->flags, kLoopbackFlags & ~static_cast<DWORD>(AUDCLNT_STREAMFLAGS_LOOPBACK));
    EXPECT_EQ(stream->format.nSamplesPerSec, 96000u);
    EXPECT_EQ(stream->format.wBitsPerSample, 16);
  }
  ASSERT_EQ(layer->deviceRun(), kAudioOk);
  deliver(stream, 600, 0, 0x5A);  // 2400 bytes
  deliver(stream, 100, AUDCLNT_BUFFERFLAGS_SILENT, 0x5A);
  {
    std::unique_lock<std::mutex> hold(rig.lock);
    // 600 frames are 2400 bytes, handed over as 1024 + 1024 + 352. The silent 100 frames follow as
    // a piece of 400, not joined to the short one before it, which makes four.
    ASSERT_TRUE(rig.waitFor(hold, [&] { return sink.pieces.size() == 4; }));
    EXPECT_EQ(sink.pieces[0].size(), 1024u);
    EXPECT_EQ(sink.pieces[1].size(), 1024u);
    EXPECT_EQ(sink.pieces[2].size(), 352u);
    EXPECT_EQ(sink.pieces[0][0], 0x5A);
    EXPECT_EQ(sink.pieces[3], std::vector<uint8_t>(400, 0)) << "a silent packet is zeros";
  }
  layer->deviceStop();
  std::lock_guard<std::mutex> hold(rig.lock);
  // Unlike the loopback, a capture device is started without a Reset before it.
  EXPECT_EQ(stream->calls, (std::vector<std::string>{"Start", "Stop"}));
  EXPECT_TRUE(stream->released);
}

TEST_F(WasapiLayer, ACaptureDeviceThatGoesAwayEndsItsStream) {
  auto layer = makeLayer();
  RecordingSink sink(rig);
  std::atomic<int> handled{0};
  layer->setDeviceEventHandler([&] {
    ++handled;
    std::lock_guard<std::mutex> hold(rig.lock);
    rig.note();
  });
  ASSERT_EQ(layer->deviceCreate("mic"), kAudioOk);
  ASSERT_EQ(layer->deviceConnect(), kAudioOk);
  ASSERT_EQ(layer->deviceStartDelivery(sink), kAudioOk);
  ASSERT_EQ(layer->deviceRun(), kAudioOk);
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> hold(rig.lock);
    stream = rig.last();
    stream->failure = AUDCLNT_E_DEVICE_INVALIDATED;
  }
  // The packet is queued but cannot be read, as the failure is answered first. What counts is the
  // event, which wakes the layer to find the stream gone.
  deliver(stream, 100, 0, 1);
  {
    std::unique_lock<std::mutex> hold(rig.lock);
    ASSERT_TRUE(rig.waitFor(hold, [&] { return handled.load() == 1; }));
  }
  int code = 0;
  ASSERT_TRUE(layer->nextDeviceEvent(code));
  EXPECT_EQ(code, AudioServer::kStreamEnded);
  // The end is reported once: the first call took the event and nothing is left behind it.
  EXPECT_FALSE(layer->nextDeviceEvent(code));
  layer->deviceStop();
}

}  // namespace
}  // namespace tw
