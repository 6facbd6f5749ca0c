#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_control.h"
#include "capture/capture_device_graph.h"
#include "capture/loopback_capture.h"
#include "capture/wav_recorder.h"
#include "core/server_state.h"
#include "platform/audio_server.h"
#include "platform/dialog.h"
#include "platform/ui_loop.h"
#include "stream/stream_packetizer.h"

namespace tw {

// Choices the headless front end passes to capture.
struct CaptureOptions {
  int device = -1;         // >= 0: capture-device mode, this line of the device list selected
  int pin = 0;             // line of the input-pin list
  std::string recordPath;  // non-empty: record the capture to this WAV file
  // Makes the audio layer in place of the libpulse one (tests that run the whole window); empty:
  // the real one.
  std::function<std::unique_ptr<AudioServer>()> makeAudio;
};

// The audio capture subsystem as the start-up sequence and the main window drive it. Every call
// runs on the user-interface thread.
class AudioCapture {
 public:
  // `audio` replaces the libpulse layer (tests); null: the real one.
  AudioCapture(ServerState& state, Dialog& dialog, UiLoop& loop, StreamPacketizer& packetizer,
               const CaptureOptions& options, std::function<void(bool)> showCaptureState,
               std::unique_ptr<AudioServer> audio = nullptr);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  bool loopbackAvailable();  // whether an audio server answers
  // Start-up step 6: loopback mode when an audio server answers, else the capture device.
  void chooseDefaultMode();
  void enumerateDevices();      // fills the device and input-pin lists
  bool build();                 // the fixed part of the capture-device path; false stops start-up
  void startLoopbackCapture();  // the loopback passes, on the audio layer's loop thread
  void toggle();                // Start or Stop, as the Start/Stop button does
  // Start-up step 21: the automatic Start. If it fails in loopback mode (a server that answers
  // but has no usable default sink yet), it is made again at the server's next news.
  void autoStart();
  void showPins();           // the device list's selection changed
  void onGraphEvent();       // the capture-device stream's event, posted to this thread
  void applyFileNameRule();  // Browse's rule on the file-name box
  void releaseAtExit();      // the Exit command's release of the capture-device path
  void releaseAtDestroy();   // the release when the main window is destroyed
  void stopThreads();        // ends the loopback passes before the process exits
  // The audio layer's watch that drains the client connection's queue on its loop.
  WritableWatch& writableWatch() { return audio_->writableWatch(); }
  // An audio server has become reachable (posted by the audio layer): if there was none at
  // start-up, loopback becomes available, and if start-up fell back to the capture device only
  // for want of a server and nobody has chosen since, capture starts in loopback mode as the
  // automatic Start would have. If that Start, or the one of start-up step 21, fails, it is made
  // again at the server's next such news (a default sink that settles), until it succeeds or the
  // user presses Start/Stop.
  void onAudioServerReady();

 private:
  // An automatic Start, and whether it is to be made again at the next news.
  void startAutomatically();

  ServerState& state_;
  Dialog& dialog_;
  CaptureOptions options_;
  std::unique_ptr<AudioServer> audio_;
  WavRecorder recorder_;
  LoopbackCapture loopback_;
  CaptureDeviceGraph graph_;
  CaptureControl control_;
  bool autoStartPending_ = false;  // an automatic loopback Start failed; user-interface thread only
};

}  // namespace tw
