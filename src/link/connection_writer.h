#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/server_state.h"
#include "platform/writable_watch.h"
#include "wire/record_sink.h"
#include "wire/wire_records.h"

namespace tw {

// Owns the client socket in `ServerState::clientSocket` and its write lock. Three contexts write
// to the connection (the control server, the capture context and the silence watchdog); each
// record is handed over whole under the lock, and the socket is closed exactly once: by whoever
// finds it still set under the lock and sets it to none.
//
// No send waits for the client: a record that the socket cannot take at once (a client that
// reads slowly, or not at all) waits in a bounded queue behind the ones before it, and the queue
// is drained by the writable watch (on the audio layer's loop) and by every later send. The
// queue holds at most kQueuedFrames audio frames; a further frame makes room by dropping the
// oldest one not yet begun, so that what a slow client hears is always the newest audio, and the
// drops are counted. The banner and the replies are never dropped, and records never interleave:
// a record of which the socket took a part is finished before any other.
class ConnectionWriter : public RecordSink {
 public:
  // 40 ms of audio at most: six frames of 256 sample frames at 44100 Hz (34.8 ms).
  static constexpr size_t kQueuedFrames = 6;
  // Room besides for the replies of a client that does not read them.
  static constexpr size_t kQueuedControlRecords = 16;
  // The system's send buffer for the connection, which it doubles: 64 KiB, 370 ms of the stream,
  // far more than a wireless link needs in flight at 176 kB/s. Left to grow by itself it reaches
  // megabytes on a client that reads slowly, whole seconds of old audio ahead of the queue, and
  // the queue's dropping of the oldest would come too late to matter.
  static constexpr int kSendBufferBytes = 32768;

  explicit ConnectionWriter(ServerState& state) : state_(state) {}

  // The loop that drains the queue when the socket has room; set before the first client, or
  // none (then only later sends drain it).
  void setWritableWatch(WritableWatch* watch);

  // Publishes a freshly accepted socket as the client socket and sends it its first record, in
  // one hold of the write lock: no other record can come first. Sets its send buffer.
  void attach(int socket, const void* first, size_t length);

  // Sends one whole record if a client socket is present, or queues it behind what waits;
  // failures are not reported (a broken connection is noticed by the control server's next
  // read). Never waits for the client and never raises SIGPIPE.
  void sendRecord(const void* data, size_t length) override;

  // Sends what waits, as far as the socket takes it now; whether something still waits. The
  // writable watch calls it.
  bool drain();

  // Shuts the connection down in both directions, then closes it and sets the client socket to
  // none. The shutdown comes first so that the client's end is seen at once by the thread that
  // reads. Does nothing when no socket is set. Called by the thread that reads the connection,
  // so that no read is still using the descriptor when it is closed (and perhaps reused).
  void close();

  // Ends the connection for the client (both directions) without closing the descriptor: the
  // reading thread then sees the end and closes it. Any thread.
  void shutdown();

  // For tests: the records waiting now, the audio frames among them, and the audio frames
  // dropped for a slow client since the current connection was attached.
  size_t queuedRecords();
  size_t queuedFrames();
  uint64_t droppedFrames();

 private:
  struct Slot {
    std::array<uint8_t, kFrameSize> bytes{};
    size_t length = 0;
    size_t sent = 0;  // bytes the socket has taken
    bool audio = false;
    bool used = false;
  };
  static constexpr size_t kSlots = kQueuedFrames + kQueuedControlRecords;

  // All with the write lock held.
  void sendLocked(int socket, const uint8_t* data, size_t length);
  // Sends the queue's records in order while the socket takes them; false if the connection
  // broke (the queue is then emptied).
  bool flushLocked(int socket);
  void queueLocked(int socket, const uint8_t* data, size_t length, size_t sent);
  bool dropOldestFrameLocked();
  void popFrontLocked();
  void clearQueueLocked();

  ServerState& state_;
  std::mutex writeLock_;
  // Serialises attach() and close() so that a closer never shuts down a descriptor number that
  // has meanwhile been reused for a new connection.
  std::mutex handleLock_;
  WritableWatch* watch_ = nullptr;

  // The queue, in the order the records go out: indices into slots_ (write lock).
  std::array<Slot, kSlots> slots_{};
  std::array<uint8_t, kSlots> order_{};
  size_t queued_ = 0;
  size_t queuedFrames_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace tw
