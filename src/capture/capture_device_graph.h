#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "capture/wav_recorder.h"
#include "core/server_state.h"
#include "platform/audio_server.h"
#include "platform/dialog.h"
#include "stream/stream_packetizer.h"

namespace tw {

class CaptureDeviceGraph;

// The capture-device stream's callback object: every buffer the device delivers, on the audio
// layer's delivery thread. It copies nothing itself: the buffer goes to the packetizer while a
// client listens, to the web door's listener while it wants audio, and to the test recording.
class SMediaProcessAdapter : public AudioBufferSink {
 public:
  static constexpr uint8_t kRegistered = 2;

  SMediaProcessAdapter(ServerState& serverState, StreamPacketizer& packetizer,
                       WavRecorder& recorder)
      : state_(serverState), packetizer_(packetizer), recorder_(recorder) {}

  void BufferCB(double sampleTime, const uint8_t* buffer, int32_t bufferLen);
  void bufferCallback(const uint8_t* data, int32_t length) override { BufferCB(0.0, data, length); }

  // kRegistered while the adapter takes buffers for a running capture.
  std::atomic<uint8_t> state{0};
  // Takes no more buffers: returns once none is being written to the recording.
  void close();

 private:
  std::mutex gate_;
  bool handingOver_ = false;  // the current listener has had audio (delivery thread only)
  ServerState& state_;
  StreamPacketizer& packetizer_;
  WavRecorder& recorder_;
};

// One audio input device: a source of the audio server that is not a monitor. Its ports are
// the input pins, each a recording source of the device (microphone, line in, ...).
struct DeviceEntry {
  static constexpr int kMaxPins = 16;

  bool filter = false;       // the device can be recorded
  bool outputPin = false;    // it delivers audio
  std::string sourceName;    // the server's name for the source
  std::string friendlyName;  // its description
  int32_t inputPinCount = 0;
  std::array<std::string, kMaxPins> inputPins{};      // the ports' names
  std::array<std::string, kMaxPins> inputPinNames{};  // the ports' descriptions
};

// The second capture path: records from a chosen audio input device and input pin, passing the
// samples on in the device's own format (16-bit stereo at the source's rate). Every call but the
// adapter's runs on the user-interface thread.
//
// How the steps of the path meet the audio layer, and which failure shows which message:
// - "Error Creating Device Enumerator!": the layer's main loop cannot be created, so nothing can
//   be asked of the audio server at all. An audio server that is not reachable, or whose
//   sources cannot be listed, counts as a machine without input devices: no message.
// - "Failed creating DirectShow objects!": the layer's main loop cannot be started at start-up;
//   the path has no running machinery (start-up stops).
// - "Cannot open the audio input device!" / "... output pin!" / "... input pin!": no device
//   selected or listed, a device that delivers nothing, a port index that the device lacks
//   (a source without ports has no input pin).
// - "Connect filter fail #1!": no machinery (start-up stopped before it, or it was released), or
//   the record stream cannot be created on the source (the source is gone).
// - "Connect filter fail #2!": the record stream cannot be connected to the source.
// - "Connect filter fail #3!": the layer's delivery thread cannot be started (first Start only).
// - "No audio stream found!": the connected stream runs in a format that is not integer PCM.
class CaptureDeviceGraph {
 public:
  static constexpr int kMaxDevices = 16;

  CaptureDeviceGraph(ServerState& state, Dialog& dialog, AudioServer& audio,
                     StreamPacketizer& packetizer, WavRecorder& recorder);

  void enumerateDevices();
  bool build();
  void showPins();
  bool start();
  void stop();
  void onGraphEvent();
  // At Exit (`atDestroy` false) and at the main window's destruction (true).
  void release(bool atDestroy);

  int32_t deviceCount() const { return deviceCount_; }
  const DeviceEntry& entry(int i) const { return table_[static_cast<size_t>(i)]; }
  bool hasGraph() const { return graph_; }
  SMediaProcessAdapter& adapter() { return adapter_; }

 private:
  ServerState& state_;
  Dialog& dialog_;
  AudioServer& audio_;
  WavRecorder& recorder_;
  SMediaProcessAdapter adapter_;

  std::array<DeviceEntry, kMaxDevices> table_{};
  int32_t deviceCount_ = 0;
  bool graph_ = false;              // the path's machinery exists
  bool deviceAdded_ = false;        // a record stream on the current device exists
  bool rendererConnected_ = false;  // the delivery thread runs (for the rest of the process)
};

}  // namespace tw
