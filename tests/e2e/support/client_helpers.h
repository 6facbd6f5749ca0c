#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client_connection.h"

namespace tw::e2e {

// Connects to the server under test, retrying while it is still starting, and reads the banner.
// Fails the current test (and returns an unconnected client) if that does not happen in time.
client::ClientConnection connectToServer(
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What arrives on a connection over a stretch of time.
struct Received {
  int replies = 0;
  int dataFrames = 0;
  int silentFrames = 0;
  bool closed = false;
  std::vector<ControlReply> replyList;
};
Received receiveFor(client::ClientConnection& connection, std::chrono::milliseconds duration);

// A client that reads little: a small receive buffer fills the windows within seconds.
void shrinkReceiveBuffer(int fd);

// Waits, reading nothing, until the client's receive queue stops growing: the server's send
// buffer and the client's window are then full, and the server's sender is blocked. False if
// that never happens within a minute.
bool waitUntilWindowsAreFull(int fd);

}  // namespace tw::e2e
