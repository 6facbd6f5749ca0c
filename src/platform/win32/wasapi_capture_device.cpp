#include "platform/win32/wasapi_capture_device.h"

#include <objbase.h>

#include <algorithm>
#include <system_error>

#include "platform/debug_log.h"
#include "platform/win32/wasapi_device_list.h"
#include "platform/win32/wasapi_endpoint.h"
#include "platform/win32/wasapi_format.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

// A capture device's buffer: 64 KiB of the link's 4-byte frames at the device's rate.
constexpr uint32_t kDeviceBufferBytes = 65536;
// The pieces a device's packets are handed over in.
constexpr size_t kPieceBytes = 1024;

}  // namespace

bool WasapiCaptureDevice::prepare(std::vector<HANDLE>& /*waited*/) {
  // Both are the delivery thread's, not the loop thread's.
  return streamEvent_.make() && quitDelivery_.make();
}

void WasapiCaptureDevice::endDelivery() {
  if (!delivery_.joinable()) return;
  quitDelivery_.set();
  delivery_.join();
}

bool WasapiCaptureDevice::listSources(std::vector<AudioSourceInfo>& out) {
  out.clear();
  bool listed = false;
  loop_.run([&] { listed = listCaptureEndpoints(loop_.enumerator(), out); });
  return listed;
}

AudioResult WasapiCaptureDevice::setActivePort(const std::string& source, const std::string& port) {
  if (port.empty()) return kAudioOk;  // the endpoint itself
  bool selected = false;
  loop_.run([&] { selected = selectEndpointInput(loop_.enumerator(), source, port); });
  if (!selected) debugPrintf("Audio: cannot select input %s of %s\n", port.c_str(), source.c_str());
  return selected ? kAudioOk : kAudioFailed;
}

AudioResult WasapiCaptureDevice::create(const std::string& source) {
  bool made = false;
  loop_.run([&] {
    dropLocked();
    IMMDevice* device = nullptr;
    HRESULT result = loop_.enumerator()->GetDevice(widened(source).c_str(), &device);
    if (SUCCEEDED(result))
      result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(&client_));
    std::string name = device != nullptr ? endpointName(device) : source;
    releaseCom(device);
    if (FAILED(result)) {
      debugPrintf("Audio: cannot open %s: %s\n", name.c_str(),
                  audioResultText(static_cast<int32_t>(result)).c_str());
      releaseCom(client_);
      return;
    }
    AudioFormat mix;
    mix.samplesPerSec = mixRate(client_);
    format_ = pcmStereoFormat(deviceRate(mix));
    endpoint_ = name;
    made = true;
  });
  return made ? kAudioOk : kAudioFailed;
}

AudioResult WasapiCaptureDevice::connect() {
  bool connected = false;
  loop_.run([&] {
    if (client_ == nullptr) return;
    WAVEFORMATEX format = waveFormat(format_);
    uint32_t ms = kDeviceBufferBytes / 4 * 1000 / format_.samplesPerSec;
    HRESULT result = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kConvertFlags,
                                         bufferDuration(ms, kFloorMs), 0, &format, nullptr);
    if (SUCCEEDED(result)) result = client_->SetEventHandle(streamEvent_.handle());
    if (SUCCEEDED(result))
      result =
          client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_));
    if (FAILED(result)) {
      debugPrintf("Audio: cannot record %s: %s\n", endpoint_.c_str(),
                  audioResultText(static_cast<int32_t>(result)).c_str());
      return;
    }
    debugPrintf("Audio: recording %s as 16-bit stereo %u Hz\n", endpoint_.c_str(),
                format_.samplesPerSec);
    connected_ = true;
    connected = true;
  });
  return connected ? kAudioOk : kAudioFailed;
}

AudioResult WasapiCaptureDevice::startDelivery(AudioBufferSink& sink) {
  if (delivery_.joinable()) return kAudioOk;
  if (!loop_.start()) return kAudioFailed;
  sink_ = &sink;
  try {
    delivery_ = std::thread([this] { deliveryThread(); });
  } catch (const std::system_error&) {
    return kAudioFailed;
  }
  return kAudioOk;
}

bool WasapiCaptureDevice::format(AudioFormat& out) {
  bool known = false;
  loop_.run([&] {
    if (!connected_) return;
    out = format_;
    known = true;
  });
  return known;
}

AudioResult WasapiCaptureDevice::run() {
  bool running = false;
  loop_.run([&] {
    if (!connected_) return;
    {
      std::lock_guard<std::mutex> hold(runningLock_);
      deliveryRunning_ = true;
    }
    running = SUCCEEDED(client_->Start());
  });
  return running ? kAudioOk : kAudioFailed;
}

void WasapiCaptureDevice::stop() {
  {
    // From here on no hand-over begins; one under way is not waited for.
    std::lock_guard<std::mutex> hold(runningLock_);
    deliveryRunning_ = false;
  }
  if (!loop_.started()) return;
  loop_.run([&] { dropLocked(); });
}

void WasapiCaptureDevice::dropLocked() {
  {
    std::lock_guard<std::mutex> hold(runningLock_);
    deliveryRunning_ = false;
  }
  if (client_ != nullptr && connected_) client_->Stop();
  releaseCom(capture_);
  releaseCom(client_);
  connected_ = false;
}

void WasapiCaptureDevice::setEventHandler(std::function<void()> handler) {
  events_.setHandler(std::move(handler));
}

bool WasapiCaptureDevice::nextEvent(int& code) {
  return events_.next(code);
}

void WasapiCaptureDevice::ended() {
  {
    std::lock_guard<std::mutex> hold(runningLock_);
    if (!deliveryRunning_) return;
    deliveryRunning_ = false;
  }
  events_.post(AudioServer::kStreamEnded);
}

size_t WasapiCaptureDevice::takePacket() {
  std::lock_guard<std::mutex> hold(loop_.lock());
  {
    std::lock_guard<std::mutex> running(runningLock_);
    if (!deliveryRunning_) return 0;
  }
  if (capture_ == nullptr) return 0;
  UINT32 pending = 0;
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  HRESULT result = capture_->GetNextPacketSize(&pending);
  if (SUCCEEDED(result) && pending == 0) return 0;
  if (SUCCEEDED(result)) result = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
  if (FAILED(result)) {
    // The device went away (unplugged, disabled): the stream's end.
    debugPrintf("Audio: %s ends (%s)\n", endpoint_.c_str(),
                audioResultText(static_cast<int32_t>(result)).c_str());
    ended();
    return 0;
  }
  if (result == AUDCLNT_S_BUFFER_EMPTY || frames == 0) return 0;
  size_t bytes = std::min<size_t>(static_cast<size_t>(frames) * format_.blockAlign, buffer_.size());
  copyPacket(buffer_.data(), data, bytes,
             (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? kPacketSilent : 0);
  capture_->ReleaseBuffer(frames);
  return bytes;
}

void WasapiCaptureDevice::deliveryThread() {
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const HANDLE events[] = {quitDelivery_.handle(), streamEvent_.handle()};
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

}  // namespace tw
