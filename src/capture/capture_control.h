#pragma once

#include <chrono>
#include <functional>

#include "capture/capture_device_graph.h"
#include "capture/loopback_capture.h"
#include "capture/wav_recorder.h"
#include "core/server_state.h"
#include "platform/dialog.h"

namespace tw {

// The one place where capture starts and stops, on the path the capture mode selects. It
// publishes `captureRunning` and the stream format the client is told, opens and finishes the
// test recording around a run, refuses to stop while the client listens, and has the main window
// show the running or stopped state. User-interface thread only.
class CaptureControl {
 public:
  // What the loopback buffer holds, in seconds.
  static constexpr float kLoopbackBufferSeconds = 0.04f;
  // How long a loopback Stop lets a capture pass under way end.
  static constexpr std::chrono::milliseconds kLoopbackStopWait{50};

  CaptureControl(ServerState& state, Dialog& dialog, LoopbackCapture& loopback,
                 CaptureDeviceGraph& graph, WavRecorder& recorder,
                 std::function<void(bool)> showCaptureState);

  void toggle();

 private:
  ServerState& state_;
  Dialog& dialog_;
  LoopbackCapture& loopback_;
  CaptureDeviceGraph& graph_;
  WavRecorder& recorder_;
  std::function<void(bool)> showCaptureState_;
};

}  // namespace tw
