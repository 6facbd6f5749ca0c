#pragma once

#include <string>

#include "app/server_state.h"
#include "platform/dialog.h"
#include "stream/stream_packetizer.h"

namespace tw {

// Choices the headless front end passes to capture.
struct CaptureOptions {
  int device = 0;          // line of the device list to select before the automatic Start
  int pin = 0;             // line of the input-pin list
  std::string recordPath;  // non-empty: record the capture to this WAV file
};

// The audio capture subsystem as the start-up sequence and the main window drive it. Every call
// runs on the user-interface thread.
class AudioCapture {
 public:
  AudioCapture(ServerState& state, Dialog& dialog, StreamPacketizer& packetizer,
               const CaptureOptions& options);
  ~AudioCapture();

  bool loopbackAvailable();    // whether the desktop offers loopback capture
  void enumerateDevices();     // fills the device and input-pin lists
  bool build();                // the fixed part of the capture-device path; false stops start-up
  void startLoopbackThread();  // the thread that reads loopback audio
  void toggle();               // Start or Stop, as the Start/Stop button does
  void releaseAtExit();        // the Exit command's release of the capture-device path
  void releaseAtDestroy();     // the release when the main window is destroyed
  void stopThreads();          // ends the capture thread before the process exits

 private:
  ServerState& state_;
  Dialog& dialog_;
  StreamPacketizer& packetizer_;
  CaptureOptions options_;
};

}  // namespace tw
