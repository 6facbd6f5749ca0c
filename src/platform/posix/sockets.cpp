/*
 * Puts IPv4 sockets, a poll-based wait and an eventfd wake behind plain functions. Addresses and
 * ports go in and come out in network byte order, so nothing here swaps bytes. A failed system
 * call mostly comes back as its own -1, with the reason left in errno: lastSocketError() has to
 * read it before another call overwrites it, and the predicates below then sort it. A wake event
 * is a descriptor that polls like a socket, so one wait can cover both.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {
namespace {

sockaddr_in toAddress(Ipv4Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = endpoint.port;
  return address;
}

}  // namespace

int openTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int openUdpSocket() {
  return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void closeSocket(int socket) {
  ::close(socket);
}

// Ends both directions but keeps the descriptor open, so a thread blocked in a receive wakes up
// without the number being reused under it. closeSocket() is still needed afterwards.
void shutdownSocket(int socket) {
  ::shutdown(socket, SHUT_RDWR);
}

int lastSocketError() {
  return errno;
}

bool socketInterrupted(int error) {
  return error == EINTR;
}

bool socketWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

bool connectionAborted(int error) {
  return error == ECONNABORTED;
}

// These errors concern the descriptor, its state or the arguments rather than one incoming
// connection, so repeating the same accept would fail again.
bool listenerBroken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

int setSocketOption(int socket, SocketOption option, int value) {
  switch (option) {
    case SocketOption::kNoDelay:
      return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
    case SocketOption::kReuseAddress:
      return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
    case SocketOption::kKeepAlive:
      return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof(value));
    case SocketOption::kBroadcast:
      return ::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
    case SocketOption::kSendBuffer:
      return ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
  }
  // Reached for an option without a case above; errno is left as it was.
  return -1;
}

// The probe times count only while kKeepAlive is on: the first probe follows idleSeconds of
// silence and the next ones come intervalSeconds apart. userTimeoutMs limits how long sent data
// may stay unacknowledged. Failures are ignored, which leaves the system's own values in force.
void setDeadPeerTimes(int socket, int idleSeconds, int intervalSeconds, int count,
                      unsigned userTimeoutMs) {
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(int));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(int));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(int));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(unsigned));
}

int bindSocket(int socket, Ipv4Endpoint local) {
  sockaddr_in address = toAddress(local);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

int listenOn(int socket, int backlog) {
  return ::listen(socket, backlog);
}

// The close-on-exec flag is asked for here because an accepted socket does not inherit it from the
// listening one. On failure the result is -1 and `peer` becomes address 0, port 0.
int acceptClient(int listening, Ipv4Endpoint& peer) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  peer = Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
  return socket;
}

int connectTo(int socket, Ipv4Endpoint remote) {
  sockaddr_in address = toAddress(remote);
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

bool localEndpointOf(int socket, Ipv4Endpoint& local) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  local = Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
  return true;
}

// A peer that has gone gives EPIPE here instead of a SIGPIPE, whose default action ends the
// process. Fewer bytes than asked may be taken, so the caller must look at the count.
long sendOn(int socket, const void* data, size_t length) {
  return ::send(socket, data, length, MSG_NOSIGNAL);
}

long sendNow(int socket, const void* data, size_t length) {
  return ::send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long sendTo(int socket, const void* data, size_t length, Ipv4Endpoint destination) {
  sockaddr_in address = toAddress(destination);
  return ::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof(address));
}

long receiveOn(int socket, void* buffer, size_t length) {
  return ::recv(socket, buffer, length, 0);
}

long receiveFrom(int socket, void* buffer, size_t length, Ipv4Endpoint& source) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  long n = ::recvfrom(socket, buffer, length, 0, reinterpret_cast<sockaddr*>(&address), &size);
  source = Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
  return n;
}

long receiveNow(int socket, void* buffer, size_t length) {
  return ::recv(socket, buffer, length, MSG_DONTWAIT);
}

// Leaves the bytes queued, so the next receive returns them again; 0 on a TCP socket means that
// the peer has closed its side.
long peekNow(int socket, void* buffer, size_t length) {
  return ::recv(socket, buffer, length, MSG_DONTWAIT | MSG_PEEK);
}

// Returns 0 on time-out and -1 on error, with the `ready` marks of the polled entries cleared in
// both cases. Entries past kMaxSocketWaits are neither polled nor changed. A negative time-out
// waits without limit.
int waitReadable(SocketWait* waits, size_t count, int timeoutMs) {
  pollfd polls[kMaxSocketWaits];
  if (count > kMaxSocketWaits) count = kMaxSocketWaits;
  for (size_t i = 0; i < count; ++i) {
    polls[i] = pollfd{waits[i].socket, POLLIN, 0};
    waits[i].ready = false;
  }
  int ready = ::poll(polls, count, timeoutMs);
  if (ready <= 0) return ready;
  // Hang-ups and errors count as ready too, so that the caller's next receive meets them.
  for (size_t i = 0; i < count; ++i)
    waits[i].ready = (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return ready;
}

// Once signalled, the event stays readable until its counter is read, so a signal sent before the
// wait begins is not lost.
int openWakeEvent() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signalWakeEvent(int wake) {
  // An eventfd takes eight-byte values and adds them up: three signals before a read leave it
  // readable once, with a count of 3.
  uint64_t one = 1;
  (void)!::write(wake, &one, sizeof(one));
}

void closeWakeEvent(int wake) {
  ::close(wake);
}

std::string ipv4Text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr raw{};
  raw.s_addr = address;
  ::inet_ntop(AF_INET, &raw, text, sizeof(text));
  return text;
}

std::optional<uint32_t> parseIpv4(const std::string& text) {
  in_addr parsed{};
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return parsed.s_addr;
}

// False also means that the name did not fit; the buffer may then lack a terminator and must not
// be read as a string.
bool localHostName(char* buffer, size_t size) {
  if (size == 0) return false;
  if (::gethostname(buffer, size) != 0) return false;
  // A name that fills the buffer exactly comes back without its terminator.
  return std::memchr(buffer, '\0', size) != nullptr;
}

// May block while the name service answers. A name that has only IPv6 addresses gives false.
bool resolvesToIpv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
  ::freeaddrinfo(result);
  return result != nullptr;
}

}  // namespace tw
