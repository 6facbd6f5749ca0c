#include "capture/audio_capture.h"

#include "platform/debug_log.h"

namespace tw {

AudioCapture::AudioCapture(ServerState& state, Dialog& dialog, UiLoop& loop,
                           StreamPacketizer& packetizer, const CaptureOptions& options,
                           std::function<void(bool)> showCaptureState,
                           std::unique_ptr<AudioServer> audio)
    : state_(state),
      dialog_(dialog),
      options_(options),
      audio_(audio               ? std::move(audio)
             : options.makeAudio ? options.makeAudio()
                                 : makeAudioServer()),
      recorder_(state, dialog),
      loopback_(state, *audio_, packetizer, recorder_, dialog),
      graph_(state, dialog, *audio_, packetizer, recorder_),
      control_(state, dialog, loopback_, graph_, recorder_, std::move(showCaptureState)) {
  // The device stream's end reaches the user-interface thread as the graph's event.
  audio_->setDeviceEventHandler([this, &loop] { loop.post([this] { graph_.onGraphEvent(); }); });
  audio_->setConnectionHandler([this, &loop] { loop.post([this] { onAudioServerReady(); }); });
}

AudioCapture::~AudioCapture() {
  stopThreads();
  audio_->setConnectionHandler(nullptr);
  audio_->setDeviceEventHandler(nullptr);
  audio_->deviceStop();
  // The layer goes before the adapter: its delivery thread, which may still be finishing a
  // hand-over to a slow client, ends with it.
  audio_.reset();
}

bool AudioCapture::loopbackAvailable() {
  return audio_->connected();
}

void AudioCapture::onAudioServerReady() {
  if (state_.loopbackAvailable.load() == 1) {
    // News again after an automatic Start that failed (a server still setting itself up, a sink
    // gone between question and answer): that Start once more, unless capture runs or the
    // device has been chosen since.
    if (autoStartPending_ && state_.captureRunning.load() == 0 && state_.useLoopback.load() == 1)
      startAutomatically();
    return;
  }
  state_.loopbackAvailable = 1;
  debugOutput("Audio server: loopback capture is available\n");
  bool running = state_.captureRunning.load() == 1;
  bool chosen = dialog_.isChecked(kDeviceRadio) || dialog_.isChecked(kLoopbackRadio);
  if (running) return;  // the radio button is enabled again when capture stops
  dialog_.setEnabled(kLoopbackRadio, true);
  if (chosen) return;
  dialog_.setChecked(kLoopbackRadio, true);
  dialog_.setEnabled(kDeviceList, false);
  dialog_.setEnabled(kPinList, false);
  state_.useLoopback = 1;
  startAutomatically();
}

void AudioCapture::chooseDefaultMode() {
  if (loopbackAvailable()) {
    state_.loopbackAvailable = 1;
    dialog_.setChecked(kLoopbackRadio, true);
    dialog_.setEnabled(kDeviceList, false);
    dialog_.setEnabled(kPinList, false);
    state_.useLoopback = 1;
  } else {
    state_.loopbackAvailable = 0;
    dialog_.setEnabled(kLoopbackRadio, false);
    state_.useLoopback = 0;
  }
}

void AudioCapture::autoStart() {
  startAutomatically();
}

void AudioCapture::startAutomatically() {
  control_.toggle();
  // Only a loopback Start waits for news: the capture device has none to wait for.
  autoStartPending_ = state_.captureRunning.load() == 0 && state_.useLoopback.load() == 1;
}

void AudioCapture::enumerateDevices() {
  graph_.enumerateDevices();

  // The command line's choices, made as the user would make them before the automatic Start.
  if (options_.device >= 0) {
    dialog_.setChecked(kLoopbackRadio, false);
    dialog_.setChecked(kDeviceRadio, true);
    dialog_.setEnabled(kDeviceList, true);
    dialog_.setEnabled(kPinList, true);
    state_.useLoopback = 0;
    dialog_.listSetSelection(kDeviceList, options_.device);
    graph_.showPins();
    dialog_.listSetSelection(kPinList, options_.pin);
  }
  if (!options_.recordPath.empty()) {
    dialog_.setChecked(kRecordToFileCheck, true);
    state_.recordToFile = 1;
    dialog_.setText(kFileNameEdit, options_.recordPath);
  }
}

bool AudioCapture::build() {
  return graph_.build();
}

void AudioCapture::startLoopbackCapture() {
  loopback_.startPasses();
}

void AudioCapture::toggle() {
  autoStartPending_ = false;  // the user's own Start or Stop
  control_.toggle();
}

void AudioCapture::showPins() {
  graph_.showPins();
}

void AudioCapture::onGraphEvent() {
  graph_.onGraphEvent();
}

void AudioCapture::applyFileNameRule() {
  recorder_.applyFileNameRule();
}

void AudioCapture::releaseAtExit() {
  graph_.release(false);
}

void AudioCapture::releaseAtDestroy() {
  graph_.release(true);
}

void AudioCapture::stopThreads() {
  loopback_.endPasses();
}

}  // namespace tw
