#include "platform/win32/wasapi_device_list.h"

#include <devicetopology.h>
#include <objbase.h>

#include <cstdlib>

#include "platform/win32/wasapi_endpoint.h"
#include "platform/win32/wasapi_format.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

constexpr size_t kMaxPins = 16;

// The endpoint's description, as the property store keeps it: the input pin's name where the
// endpoint offers no inputs of its own.
constexpr PROPERTYKEY kDeviceDescription = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};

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

bool listCaptureEndpoints(IMMDeviceEnumerator* enumerator, std::vector<AudioSourceInfo>& out) {
  IMMDeviceCollection* devices = nullptr;
  if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices))) return false;
  UINT count = 0;
  devices->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    if (FAILED(devices->Item(i, &device))) continue;
    AudioSourceInfo source;
    source.name = endpointId(device);
    source.description = endpointName(device);
    std::string pinName = endpointText(device, kDeviceDescription);
    source.ports =
        inputPins(offeredInputs(device), pinName.empty() ? source.description : pinName, kMaxPins);
    releaseCom(device);
    if (!source.name.empty()) out.push_back(std::move(source));
  }
  releaseCom(devices);
  IMMDevice* fallback = nullptr;
  if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &fallback))) {
    putDefaultFirst(out, endpointId(fallback));
    releaseCom(fallback);
  }
  return true;
}

bool selectEndpointInput(IMMDeviceEnumerator* enumerator, const std::string& source,
                         const std::string& port) {
  char* end = nullptr;
  unsigned long id = std::strtoul(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != 0) return false;
  IMMDevice* device = nullptr;
  if (FAILED(enumerator->GetDevice(widened(source).c_str(), &device))) return false;
  IPart* selectorPart = nullptr;
  IAudioInputSelector* selector = findInputSelector(device, selectorPart);
  releaseCom(device);
  if (selector == nullptr) return false;
  bool selected = SUCCEEDED(selector->SetSelection(static_cast<UINT>(id), nullptr));
  selector->Release();
  selectorPart->Release();
  return selected;
}

}  // namespace tw
