/*
 * Listens for SSDP multicast and hands each datagram to a test as text plus sender address. The
 * constructor creates, binds and joins one UDP socket and throws nothing when a step fails, so a
 * test checks ok() before it reads. receiveFor(), first() and next() turn their wait into a
 * steady-clock deadline and leave the reading to receiveUntil(), with a different count as
 * "enough". Datagrams queue in the socket between calls, so a test calls drain() before the action
 * whose datagrams it wants to see alone.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace tw::e2e {

// A socket joined to the SSDP group 239.255.255.250:1900 on the given interface addresses
// (INADDR_ANY: by the multicast route).
class SsdpReceiver {
 public:
  explicit SsdpReceiver(const std::vector<std::string>& interfaces = {"0.0.0.0"}) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Must be set before bind(): it lets port 1900 be shared with another socket that sets it too.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    for (const std::string& interface : interfaces) {
      ip_mreq join{};
      ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
      ::inet_pton(AF_INET, interface.c_str(), &join.imr_interface);
      // After the first failure the && skips the remaining joins, so ok_ is true only if the bind
      // and every join worked.
      ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0;
    }
  }
  ~SsdpReceiver() { ::close(fd_); }
  bool ok() const { return ok_; }

  struct Datagram {
    std::string text;
    std::string source;
  };

  // Every datagram that arrives within `window`.
  std::vector<Datagram> receiveFor(std::chrono::milliseconds window) {
    return receiveUntil(std::chrono::steady_clock::now() + window, 0);
  }
  // Waits up to `timeout` for the first datagram; empty if none came.
  std::vector<Datagram> first(std::chrono::milliseconds timeout) {
    return receiveUntil(std::chrono::steady_clock::now() + timeout, 1);
  }
  // A zero window still reads: poll() with time-out 0 reports what is already queued, and the loop
  // ends once nothing is.
  void drain() { receiveFor(std::chrono::milliseconds(0)); }
  // Waits for `count` datagrams, up to `timeout`; fewer if they did not all come.
  std::vector<Datagram> next(size_t count, std::chrono::milliseconds timeout) {
    return receiveUntil(std::chrono::steady_clock::now() + timeout, count);
  }

 private:
  std::vector<Datagram> receiveUntil(std::chrono::steady_clock::time_point deadline,
                                     size_t enough) {
    std::vector<Datagram> got;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{fd_, POLLIN, 0};
      // A passed deadline gives a negative rest, which poll() would take as "wait forever", hence
      // the 0. Time-out and error both end the loop with what came so far.
      if (::poll(&wait, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) break;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      ssize_t n =
          ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) break;
      char source[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof(source));
      got.push_back({std::string(buffer, static_cast<size_t>(n)), source});
      // With `enough` 0 only the deadline or an error ends the wait.
      if (enough != 0 && got.size() >= enough) break;
    }
    return got;
  }

  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tw::e2e
