/*
 * Gives the end-to-end tests their client side: entering a network namespace, connecting with
 * retries, tallying what arrives, and watching socket queues. The receive helpers share one loop,
 * receiveUntil, which takes records off the connection and counts them by kind. Each call starts a
 * new tally, so what one call has consumed does not show up in the next. The two queue waits poll
 * kernel state and read nothing from the connection.
 */
#include "support/client_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/server_process.h"

namespace tw::e2e {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void inNamespace(const std::string& space, const std::function<void()>& body) {
  // setns moves only the calling thread, so a short-lived thread keeps the test's own thread in
  // its namespace.
  std::thread worker([&] {
    if (!space.empty()) {
      int fd = ::open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
      bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!joined) {
        ADD_FAILURE() << "cannot enter namespace " << space;
        // Leaves only the worker: body is skipped, the failure is recorded, and the caller still
        // carries on after the join.
        return;
      }
    }
    body();
  });
  worker.join();
}

client::ClientConnection connectToServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string error;
  for (;;) {
    client::ClientConnection connection;
    if (connection.connect(serverAddress(), client::kDefaultPort, error)) {
      // Only a failed connect is retried; once connected, a banner that cannot be read fails the
      // test at once.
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
  return receiveUntil(connection, duration, [](const Received&) { return false; });
}

Received receiveUntil(client::ClientConnection& connection, std::chrono::milliseconds bound,
                      const std::function<bool(const Received&)>& done) {
  Received got;
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the first receive, so one that already holds for an empty tally
  // returns without reading.
  while (!got.closed && !done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so with 0.9 ms left the count is 0 and the loop ends here.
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

Received awaitReplies(client::ClientConnection& connection, int count) {
  Received got = receiveUntil(connection, std::chrono::seconds(10),
                              [&](const Received& r) { return r.replies >= count; });
  if (got.closed) return got;
  Received more = receiveFor(connection, std::chrono::milliseconds(200));
  got.replies += more.replies;
  got.dataFrames += more.dataFrames;
  got.silentFrames += more.silentFrames;
  got.closed = more.closed;
  got.replyList.insert(got.replyList.end(), more.replyList.begin(), more.replyList.end());
  return got;
}

bool waitUntilServerHasRead(int clientFd) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  // The server's row is the one whose remote port is this port; the client's own row has the two
  // ports the other way round.
  const unsigned clientPort = ntohs(local.sin_port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Lines of "sl local:port remote:port st tx_queue:rx_queue ...", ports in hex.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    bool found = false;
    unsigned long unread = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, ours, theirs, state, queues;
      fields >> slot >> ours >> theirs >> state >> queues;
      auto port = [](const std::string& endpoint) {
        return std::stoul(endpoint.substr(endpoint.find(':') + 1), nullptr, 16);
      };
      if (port(ours) != client::kDefaultPort || port(theirs) != clientPort) continue;
      found = true;
      // The part after the colon is the receive queue in hex: "00000000:0000001A" means 26 bytes
      // unread.
      unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    // Without a matching row, unread is still 0, so found keeps a missing connection from passing
    // as a drained one.
    if (found && unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void shrinkReceiveBuffer(int fd) {
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

bool waitUntilWindowsAreFull(int fd) {
  // Starting at -1 means the first sample can't match. Samples of 0, 0, 4000, 4000 return true at
  // the fourth, since an empty queue doesn't count as full.
  int previous = -1, queued = 0;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::ioctl(fd, FIONREAD, &queued);
    if (queued == previous && queued > 0) return true;
    previous = queued;
  }
  return false;
}

}  // namespace tw::e2e
