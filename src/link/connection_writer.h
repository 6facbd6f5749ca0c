#pragma once

#include <mutex>

#include "core/server_state.h"
#include "wire/record_sink.h"

namespace tw {

// Owns the client socket in `ServerState::clientSocket` and its write lock. Three contexts write
// to the connection (the control server, the capture context and the silence watchdog); each
// record leaves whole under the lock, and the socket is closed exactly once: by whoever finds it
// still set under the lock and sets it to none.
class ConnectionWriter : public RecordSink {
 public:
  explicit ConnectionWriter(ServerState& state) : state_(state) {}

  // Publishes a freshly accepted socket as the client socket and sends it its first record, in
  // one hold of the write lock: no other record can come first.
  void attach(int socket, const void* first, size_t length);

  // Sends one whole record if a client socket is present; failures are not reported (a broken
  // connection is noticed by the control server's next read). Never raises SIGPIPE.
  void sendRecord(const void* data, size_t length) override;

  // Shuts the connection down in both directions, then closes it and sets the client socket to
  // none under the write lock. The shutdown comes before the lock so that a writer blocked in
  // send() on the dying connection returns and lets go of it. Does nothing when no socket is set.
  // Called by the thread that reads the connection, so that no read is still using the
  // descriptor when it is closed (and perhaps reused).
  void close();

  // Ends the connection for the client (both directions) without closing the descriptor: the
  // reading thread then sees the end and closes it. Any thread.
  void shutdown();

 private:
  void sendLocked(int socket, const void* data, size_t length);

  ServerState& state_;
  std::mutex writeLock_;
  // Serialises attach() and close() so that a closer never shuts down a descriptor number that
  // has meanwhile been reused for a new connection.
  std::mutex handleLock_;
};

}  // namespace tw
