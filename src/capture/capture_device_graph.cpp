#include "capture/capture_device_graph.h"

#include "stream/stream_tuning.h"

namespace tw {

void SMediaProcessAdapter::BufferCB(double, const uint8_t* buffer, int32_t bufferLen) {
  bool listening = false;
  {
    // The recording first, under the gate that the Stop closes: once the Stop has closed it no
    // write can reach a recording that is being finished. The hand-over to the client, which may
    // wait for a slow one, comes after with no lock held.
    std::lock_guard<std::mutex> hold(gate_);
    if (state.load() != kRegistered) return;
    if (bufferLen > 0) recorder_.write(buffer, static_cast<uint32_t>(bufferLen));
    listening = state_.clientConnected.load() == 1 && state_.streamEnabled.load() == 1;
  }
  // The web door's listeners hear the device whether or not a handheld does.
  if (bufferLen >= 4) handToListener(state_, buffer, static_cast<uint32_t>(bufferLen / 4));
  if (!listening) {
    handingOver_ = false;
    return;
  }
  int32_t count = bufferLen / 4;  // a remainder of 1 to 3 bytes is not handed over
  if (count < 1) return;
  if (!handingOver_) {
    // A new listener: no part frame of an earlier one leads its stream.
    packetizer_.reset();
    handingOver_ = true;
  }
  packetizer_.append(buffer, count, takeStreamAdjust(state_));
  state_.capturedFrames += count;
}

void SMediaProcessAdapter::close() {
  std::lock_guard<std::mutex> hold(gate_);
  state = 0;
}

CaptureDeviceGraph::CaptureDeviceGraph(ServerState& state, Dialog& dialog, AudioServer& audio,
                                       StreamPacketizer& packetizer, WavRecorder& recorder)
    : state_(state),
      dialog_(dialog),
      audio_(audio),
      recorder_(recorder),
      adapter_(state, packetizer, recorder) {}

void CaptureDeviceGraph::enumerateDevices() {
  // 1. Nothing held.
  graph_ = false;
  deviceAdded_ = false;
  for (auto& entry : table_) entry = DeviceEntry{};
  deviceCount_ = 0;

  // 2.-5. The devices and their input pins, in the server's order.
  if (!audio_.startLoop()) {
    dialog_.messageBox("Error Creating Device Enumerator!");
  } else {
    std::vector<AudioSourceInfo> sources;
    if (audio_.listSources(sources)) {
      for (const auto& source : sources) {
        if (deviceCount_ == kMaxDevices) break;  // a 17th device is left out
        DeviceEntry& entry = table_[static_cast<size_t>(deviceCount_++)];
        entry.filter = true;
        entry.outputPin = true;
        entry.sourceName = source.name;
        entry.friendlyName = source.description;
        for (const auto& port : source.ports) {
          if (entry.inputPinCount == DeviceEntry::kMaxPins) break;
          entry.inputPins[static_cast<size_t>(entry.inputPinCount)] = port.name;
          entry.inputPinNames[static_cast<size_t>(entry.inputPinCount)] = port.description;
          ++entry.inputPinCount;
        }
      }
    }
  }
  for (int i = 0; i < deviceCount_; ++i) dialog_.listAdd(kDeviceList, entry(i).friendlyName);

  // 6. The first device and its pins.
  dialog_.listSetSelection(kDeviceList, 0);
  if (deviceCount_ > 0) {
    for (int j = 0; j < table_[0].inputPinCount; ++j)
      dialog_.listAdd(kPinList, table_[0].inputPinNames[static_cast<size_t>(j)]);
  }
  dialog_.listSetSelection(kPinList, 0);
}

bool CaptureDeviceGraph::build() {
  if (!audio_.startLoop()) {
    dialog_.messageBox("Failed creating DirectShow objects!");
    return false;
  }
  graph_ = true;
  return true;
}

void CaptureDeviceGraph::showPins() {
  int device = dialog_.listSelection(kDeviceList);
  dialog_.listReset(kPinList);
  if (device >= 0 && device < deviceCount_) {
    const DeviceEntry& chosen = entry(device);
    for (int j = 0; j < chosen.inputPinCount; ++j)
      dialog_.listAdd(kPinList, chosen.inputPinNames[static_cast<size_t>(j)]);
  }
  dialog_.listSetSelection(kPinList, 0);
}

bool CaptureDeviceGraph::start() {
  // 1.-2. The selection; a list without one is a missing device or pin.
  int device = dialog_.listSelection(kDeviceList);
  int pin = dialog_.listSelection(kPinList);
  const DeviceEntry* chosen = device >= 0 && device < deviceCount_ ? &entry(device) : nullptr;
  bool haveDevice = chosen && chosen->filter;
  bool haveOutput = chosen && chosen->outputPin;
  bool haveInput = chosen && pin >= 0 && pin < chosen->inputPinCount;

  // 3. Each missing piece says so.
  if (!haveDevice) dialog_.messageBox("Cannot open the audio input device!");
  if (!haveOutput) dialog_.messageBox("Cannot open the audio output pin!");
  if (!haveInput) dialog_.messageBox("Cannot open the audio input pin!");
  if (!haveDevice || !haveOutput || !haveInput) return false;

  // 4. The chosen port becomes the source's recording input; the others are left alone.
  (void)audio_.setActivePort(chosen->sourceName, chosen->inputPins[static_cast<size_t>(pin)]);

  // 5. The record stream on the device.
  if (!graph_ || audio_.deviceCreate(chosen->sourceName) != kAudioOk) {
    dialog_.messageBox("Connect filter fail #1!");
    return false;
  }
  deviceAdded_ = true;

  // 6.-7. Connected with ~1024-byte fragments, 64 of them buffered.
  if (audio_.deviceConnect() != kAudioOk) {
    dialog_.messageBox("Connect filter fail #2!");
    return false;
  }

  // 8. The delivery thread, started at the first Start that gets here.
  if (!rendererConnected_) {
    if (audio_.deviceStartDelivery(adapter_) != kAudioOk) {
      dialog_.messageBox("Connect filter fail #3!");
      return false;
    }
    rendererConnected_ = true;
  }

  // 9.-10. The adapter takes buffers from the first one on.
  adapter_.state = SMediaProcessAdapter::kRegistered;

  // 11.-12. The format the stream runs in.
  AudioFormat connected;
  if (!audio_.deviceFormat(connected)) {
    audio_.deviceStop();
    deviceAdded_ = false;
    graph_ = false;  // for good: every later Start ends at step 5
    dialog_.messageBox("No audio stream found!");
    return false;
  }

  // 13. What the client is told.
  state_.streamSampleRate = connected.samplesPerSec;
  state_.streamChannels = connected.channels;
  state_.streamBitsPerSample = connected.bitsPerSample;

  // 14. The test recording opens before the first buffer.
  if (state_.recordToFile.load() == 1) recorder_.begin();

  // 15. Run; the result is not examined.
  (void)audio_.deviceRun();
  return true;
}

void CaptureDeviceGraph::stop() {
  // Returns once no buffer reaches the recording, and none begins after it; a hand-over to a
  // slow client may still be finishing.
  adapter_.close();
  if (deviceAdded_) audio_.deviceStop();
  deviceAdded_ = false;
}

void CaptureDeviceGraph::onGraphEvent() {
  if (!graph_) return;
  int code = 0;
  while (audio_.nextDeviceEvent(code)) {
    if (code == AudioServer::kStreamEnded) {
      // The stream stops; `captureRunning` stays until the user's Stop.
      audio_.deviceStop();
      return;
    }
  }
}

void CaptureDeviceGraph::release(bool atDestroy) {
  (void)atDestroy;  // the layer's objects are process-wide; both forms drop the same things
  if (state_.captureRunning.load() != 1) return;
  adapter_.close();
  if (deviceAdded_) audio_.deviceStop();
  deviceAdded_ = false;
  graph_ = false;
  state_.captureRunning = 0;
}

}  // namespace tw
