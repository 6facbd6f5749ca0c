#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client_connection.h"

namespace tw::e2e {

// The environment variable `name`, or "" when it is not set.
std::string env(const char* name);

// Runs `body` on a thread inside the network namespace named `space` (the test's own when empty).
// A socket made there stays in that namespace and may be used from any thread.
void inNamespace(const std::string& space, const std::function<void()>& body);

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
// Receives until `done` holds for what has arrived (checked after each record), or for `bound`
// at most: for a test that waits for something to arrive rather than for a stretch of time.
Received receiveUntil(client::ClientConnection& connection, std::chrono::milliseconds bound,
                      const std::function<bool(const Received&)>& done);

// Receives until `count` replies have arrived (10 s at most), then a moment longer, so that a
// reply too many can show itself: for a check of how many records were answered.
Received awaitReplies(client::ClientConnection& connection, int count);

// Waits until the server's end of the client's connection holds no unread byte, so that what the
// client sent is known to be in the server's hands before it sends more (the connection's two
// ends are in the test's own namespace). False if that does not happen within 10 s.
bool waitUntilServerHasRead(int clientFd);

// A client that reads little: a small receive buffer fills the windows within seconds.
void shrinkReceiveBuffer(int fd);

// Waits, reading nothing, until the client's receive queue stops growing: the server's send
// buffer and the client's window are then full, and the server's sender is blocked. False if
// that never happens within a minute.
bool waitUntilWindowsAreFull(int fd);

}  // namespace tw::e2e
