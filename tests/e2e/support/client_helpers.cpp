/*
 * Gives tests a client that is ready to talk to the server, and means to watch or stall its
 * traffic. A connection is handed over only after its banner is read, and what then arrives can be
 * tallied over a stretch of time. The last two functions work on the raw descriptor, for tests in
 * which the client stops reading.
 */
#include "support/client_helpers.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <thread>

#include "support/server_process.h"

namespace tw::e2e {

client::ClientConnection connectToServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string error;
  for (;;) {
    // Each try gets a new connection object, so nothing of a failed attempt carries over. Only a
    // failed connect is retried; a failed banner read fails the test at once.
    client::ClientConnection connection;
    if (connection.connect(serverAddress(), client::kDefaultPort, error)) {
      if (connection.readBanner(error)) return connection;
      ADD_FAILURE() << error;
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "server not reachable: " << error;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Received receiveFor(client::ClientConnection& connection, std::chrono::milliseconds duration) {
  Received got;
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (!got.closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as zero and ends the loop.
    if (left.count() <= 0) break;
    client::Incoming in = connection.receive(static_cast<int>(left.count()));
    switch (in.kind) {
      case client::Incoming::kReply:
        ++got.replies;
        got.replyList.push_back(in.reply);
        break;
      case client::Incoming::kFrame:
        (in.silent() ? got.silentFrames : got.dataFrames)++;
        break;
      case client::Incoming::kTimeout:
        break;
      default:
        got.closed = true;
    }
  }
  return got;
}

void shrinkReceiveBuffer(int fd) {
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

bool waitUntilWindowsAreFull(int fd) {
  int previous = -1, queued = 0;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::ioctl(fd, FIONREAD, &queued);
    // A queue that has not begun to fill is steady too, hence the check against zero: readings of
    // 0, 0, 3000, 3000 return true at the fourth.
    if (queued == previous && queued > 0) return true;
    previous = queued;
  }
  return false;
}

}  // namespace tw::e2e
