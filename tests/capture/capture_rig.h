#pragma once

#include <cstdint>

#include "capture/fake_audio_server.h"
#include "capture/wav_recorder.h"
#include "core/server_state.h"
#include "helpers/fakes.h"
#include "platform/headless/headless_dialog.h"
#include "stream/stream_packetizer.h"

namespace tw::test {

// What every capture path runs on: the shared state and dialog, the audio layer in memory, and a
// packetizer whose records are kept for the test. Fixtures add the capture objects under test.
struct CaptureRig {
  CaptureRig() { packetizer.initialise(); }

  // Sample frames sent to the client so far, plus those still waiting in the packetizer.
  int64_t framesHandedOver() const {
    return static_cast<int64_t>(sink.records.size()) * 256 + packetizer.pending() / 4;
  }

  ServerState state;
  HeadlessDialog dialog;
  FakeAudioServer audio;
  RecordingSink sink;
  StreamPacketizer packetizer{sink};
  WavRecorder recorder{state, dialog};
};

}  // namespace tw::test
