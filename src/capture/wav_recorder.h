#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/server_state.h"
#include "platform/dialog.h"

namespace tw {

// The test recording: a WAV file with a 44-byte header that always states 44100 Hz, 2 channels,
// 16 bits, followed by the captured bytes as the active capture path produced them.
//
// begin(), open() and finish() run on the user-interface thread; write() on the active capture
// path's thread. The capture control orders them: the file is opened before the path delivers
// and finished only after it has stopped, so they never overlap.
class WavRecorder {
 public:
  static constexpr uint32_t kHeaderBytes = 44;

  WavRecorder(ServerState& state, Dialog& dialog) : state_(state), dialog_(dialog) {}
  ~WavRecorder();
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;

  // The file-name rule on the file-name box, then open() with the result.
  void begin();
  // Reads the file-name box into `wavPath` and gives a name without ".wav" (in any capitals)
  // that extension, writing it back to the box. A name that does not fit the 256-byte field
  // with its extension is refused with a message box: `wavPath` is then empty, the box keeps
  // its text, and the result is false.
  bool applyFileNameRule();
  // Creates the file (replacing one of that name) and writes the provisional header.
  void open(const std::string& path);
  // Appends `length` bytes while recording is on and a file is open.
  void write(const uint8_t* data, uint32_t length);
  // Writes the final sizes into the header and closes the file; nothing if none is open. The
  // destructor finishes a file still open, so that the program's close ends a recording as a
  // Stop does.
  void finish();

  bool isOpen() const { return file_.load() != nullptr; }

  // The 44 header bytes with the given RIFF and data sizes.
  static void makeHeader(uint8_t (&header)[kHeaderBytes], uint32_t riffBytes, uint32_t dataBytes);

 private:
  ServerState& state_;
  Dialog& dialog_;
  std::atomic<FILE*> file_{nullptr};
};

}  // namespace tw
