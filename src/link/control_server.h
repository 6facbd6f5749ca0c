#pragma once

#include <atomic>

#include "core/server_state.h"
#include "link/command_dispatch.h"
#include "link/connection_writer.h"
#include "platform/dialog.h"
#include "stream/stream_packetizer.h"

namespace tw {

// The program's TCP endpoint on port 17769: one client at a time, the banner first, then whole
// 12-byte records handed to the dispatch until the client goes away, then listening again.
// run() is the entry of a thread of its own.
class ControlServer {
 public:
  ControlServer(ServerState& state, ConnectionWriter& writer, StreamPacketizer& packetizer,
                CommandDispatch& dispatch, Dialog& dialog);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Returns only after a set-up failure (0 after socket creation or bind, 1 after listen or
  // accept) or after requestStop().
  int run();

  // Hands one complete record to the dispatch.
  ReadStatus dispatch(const ControlCommand& command, ConnectionReader& reader) {
    return dispatch_.dispatch(command, reader);
  }

  // Makes run() return at its next wait for a client. A connected client is ended by closing its
  // socket (ConnectionWriter::close), which the shutdown of the main window does. Any thread.
  void requestStop();

 private:
  void serveConnection(int socket);
  void failSetup(const char* format, int error);

  ServerState& state_;
  ConnectionWriter& writer_;
  StreamPacketizer& packetizer_;
  CommandDispatch& dispatch_;
  Dialog& dialog_;
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;  // eventfd that interrupts the wait for a client
};

}  // namespace tw
