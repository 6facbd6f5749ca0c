#include "platform/win32/wasapi_endpoint.h"

#include <objbase.h>
#include <propidl.h>

#include "platform/win32/wasapi_format.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

// The endpoint's friendly name, as the property store keeps it.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

}  // namespace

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

uint32_t mixRate(IAudioClient* client) {
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(client->GetMixFormat(&mix)) || mix == nullptr) return 0;
  AudioFormat format;
  size_t size = sizeof(WAVEFORMATEX) + mix->cbSize;
  bool known = describeWaveFormat(reinterpret_cast<const uint8_t*>(mix), size, format);
  ::CoTaskMemFree(mix);
  return known ? format.samplesPerSec : 0;
}

}  // namespace tw
