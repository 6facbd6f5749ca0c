#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/writable_watch.h"

namespace tw {

// Results of the audio layer: 0 is success, a negative value is the layer's failure (kept for
// the debug line), in the shape the capture logic tests for.
using AudioResult = int32_t;
inline constexpr AudioResult kAudioOk = 0;
inline constexpr AudioResult kAudioFailed = -1;

// The header of a wave format, as the capture logic reads a stream's format.
struct AudioFormat {
  static constexpr uint16_t kTagPcm = 1;
  static constexpr uint16_t kTagFloat = 3;

  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t cbSize = 0;
};

// Flag of a loopback packet that stands for silence: its data must not be read.
inline constexpr uint32_t kPacketSilent = 0x2;

struct AudioPortInfo {
  std::string name;         // the server's name for the port
  std::string description;  // what people see
};

// A source that records (not the monitor of a sink), with its ports in the server's order.
struct AudioSourceInfo {
  std::string name;
  std::string description;
  std::vector<AudioPortInfo> ports;
};

// The loopback capture pass, as the layer runs it on its own loop thread.
class LoopbackPass {
 public:
  enum class Next {
    kWait,   // until the next fragment or wake
    kAgain,  // another pass at once
    kEnd,    // no more passes, ever
  };
  virtual ~LoopbackPass() = default;
  virtual Next loopbackPass() = 0;
};

// Receives the buffers of a running capture-device stream, on the layer's delivery thread.
class AudioBufferSink {
 public:
  virtual ~AudioBufferSink() = default;
  virtual void bufferCallback(const uint8_t* data, int32_t length) = 0;
};

// The audio server as both capture paths use it. One main loop, created once, serves every
// operation. Unless said otherwise, calls are made on the user-interface thread, and none waits
// for the server longer than a second: a call that would fails, and the server's answer when it
// comes is news for the connection handler. The packet calls of the loopback stream are made
// inside the loopback capture pass, on the layer's own loop thread.
class AudioServer {
 public:
  virtual ~AudioServer() = default;

  // --- The layer itself.
  // Creates the layer's main loop once and starts it; false if it cannot be made.
  virtual bool startLoop() = 0;
  // Whether an audio server answers; connects on the first call (and again after a loss).
  virtual bool connected() = 0;

  // Called on the layer's thread each time a connection to an audio server becomes ready and the
  // server has a default sink: the first connection, or one made again after a loss (the layer
  // retries by itself, with a growing pause of at most 2 s), and once more at the server's next
  // news after a loopbackOpen that failed or a call the server did not answer in time. The
  // handler posts to the user-interface thread.
  virtual void setConnectionHandler(std::function<void()> handler) = 0;

  // The watch that drains the client connection's queue on the layer's loop thread, which runs
  // the loopback capture passes (see WritableWatch).
  virtual WritableWatch& writableWatch() = 0;

  // --- Loopback: one record stream on the monitor of the default sink, presented as stereo at
  // 44100 Hz whatever the sink runs at (the audio server resamples): 32-bit float from libpulse,
  // 16-bit PCM from Core Audio, whose engine converts.
  // Opens the stream (corked) with a capacity of `bufferMs` and fragments of one link frame.
  // Between open and release the layer keeps the stream on the default sink's monitor: when the
  // default sink changes or the recorded one goes away it moves the stream, and after a lost
  // connection it opens it again once the server is back. Meanwhile no packets are pending.
  virtual AudioResult loopbackOpen(uint32_t bufferMs) = 0;
  // The format the stream runs in; valid between a successful open and release.
  virtual AudioFormat loopbackFormat() const = 0;
  virtual AudioResult loopbackStart() = 0;
  virtual void loopbackStop() = 0;
  // Whether anyone takes the audio (inside a pass): a started stream runs only while active and
  // is corked otherwise, so that the sink can suspend. Asks the server without waiting for it.
  // A stream that resumes is live: what it held from before is never handed out.
  virtual void loopbackSetActive(bool active) = 0;
  virtual void loopbackRelease() = 0;
  // The loopback capture pass runs on the layer's own loop thread: inside the stream's read
  // callback, each time fragments have arrived, and once soon after every loopbackWake(). From
  // loopbackRunPasses() on, until loopbackEndPasses().
  virtual void loopbackRunPasses(LoopbackPass& pass) = 0;
  // Any thread but the layer's: a pass soon (a client asks for audio, capture starts), so that a
  // corked stream that nobody took is resumed without anything polling for it.
  virtual void loopbackWake() = 0;
  // No pass runs after this returns (the end of the process).
  virtual void loopbackEndPasses() = 0;
  // Returns once no pass is under way: a pass that begins later sees what was stored before.
  virtual void loopbackAwaitPassEnd() = 0;
  // The pending packets, inside a pass only: the frames of the next one (0: none pending), its
  // data and flags, and giving it back. A packet must be released before the next is asked for;
  // the data stays the layer's and is valid until the release.
  virtual AudioResult nextPacketSize(uint32_t& frames) = 0;
  virtual AudioResult getPacket(const uint8_t*& data, uint32_t& frames, uint32_t& flags) = 0;
  virtual AudioResult releasePacket(uint32_t frames) = 0;

  // --- Capture devices.
  // The sources that are not monitors, in the server's order; false if they cannot be listed.
  virtual bool listSources(std::vector<AudioSourceInfo>& out) = 0;
  // Makes `port` the active port of `source`.
  virtual AudioResult setActivePort(const std::string& source, const std::string& port) = 0;
  // Creates a record stream on `source` asking for 16-bit stereo at the source's own rate.
  virtual AudioResult deviceCreate(const std::string& source) = 0;
  // Connects it (not yet delivering).
  virtual AudioResult deviceConnect() = 0;
  // Starts the layer's delivery thread, which calls `sink` with ~1024-byte buffers while the
  // stream runs; once per process.
  virtual AudioResult deviceStartDelivery(AudioBufferSink& sink) = 0;
  // The format the connected stream runs in; false if it is not PCM the layer can describe.
  virtual bool deviceFormat(AudioFormat& out) = 0;
  // Lets the stream deliver.
  virtual AudioResult deviceRun() = 0;
  // Stops and disconnects the stream without waiting for a buffer being handed over (a slow
  // client may hold one up): none begins after it returns, and the layer's destruction waits for
  // one under way.
  virtual void deviceStop() = 0;
  // Called on the layer's thread when the running stream's source goes away (end of stream);
  // the handler posts to the user-interface thread.
  virtual void setDeviceEventHandler(std::function<void()> handler) = 0;
  // The next queued stream event (user-interface thread): true with kStreamEnded, false if none.
  static constexpr int kStreamEnded = 1;
  virtual bool nextDeviceEvent(int& code) = 0;
};

// The layer of this desktop (libpulse; Core Audio on Windows), made in this one place.
std::unique_ptr<AudioServer> makeAudioServer();

}  // namespace tw
