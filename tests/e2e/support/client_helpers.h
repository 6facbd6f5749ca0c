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

}  // namespace tw::e2e
