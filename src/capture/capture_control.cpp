#include "capture/capture_control.h"

#include <thread>

namespace tw {

CaptureControl::CaptureControl(ServerState& state, Dialog& dialog, LoopbackCapture& loopback,
                               CaptureDeviceGraph& graph, WavRecorder& recorder,
                               std::function<void(bool)> showCaptureState)
    : state_(state),
      dialog_(dialog),
      loopback_(loopback),
      graph_(graph),
      recorder_(recorder),
      showCaptureState_(std::move(showCaptureState)) {}

void CaptureControl::toggle() {
  bool loopbackMode = state_.useLoopback.load() == 1;
  bool running = state_.captureRunning.load() == 1;

  if (running) {
    // Stop, in the mode capture was started in.
    if (state_.streamEnabled.load() == 1) {
      dialog_.messageBox("Please stop the audio from iPhone/iPod Touch first!");
      return;
    }
    if (loopbackMode) {
      // Cleared first: a pass rechecks this flag under the pass lock, so after the wait below no
      // pass touches the stream being released.
      state_.captureRunning = 0;
      std::this_thread::sleep_for(kLoopbackStopWait);
      loopback_.waitForPassEnd();  // the stream is not in use from here on
      loopback_.stop();
      loopback_.release();
    } else {
      graph_.stop();
      state_.captureRunning = 0;
    }
    showCaptureState_(false);
    // Both paths have shut out their writers by now, so no buffer lands in a recording being
    // finished.
    if (state_.recordToFile.load() == 1) recorder_.finish();
    return;
  }

  if (loopbackMode) {
    if (loopback_.initialise(kLoopbackBufferSeconds) != kAudioOk) {
      dialog_.messageBox("Unable to initial the audio capture!");
      return;
    }
    // The capture pass always produces 16-bit samples at 44100 Hz.
    AudioFormat mix;
    loopback_.format(mix);
    state_.streamSampleRate = 44100;
    state_.streamChannels = mix.channels;
    state_.streamBitsPerSample = 16;
    if (state_.recordToFile.load() == 1) recorder_.begin();
    if (loopback_.start() == kAudioOk) {
      state_.captureRunning = 1;
      // Woken before the flag is set, the thread would find 0 and sleep again.
      wakeCapture(state_);
      showCaptureState_(true);
    } else {
      dialog_.messageBox("Unable to start the audio capture!");
    }
    return;
  }

  // The graph shows its own failure messages, and publishes the format and opens the recording
  // before the device runs.
  if (!graph_.start()) return;
  state_.captureRunning = 1;
  showCaptureState_(true);
}

}  // namespace tw
