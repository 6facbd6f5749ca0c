#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tw {

// IPv4 sockets and their wake-up in our own names, over POSIX sockets (platform/posix/) or
// Winsock 2 (platform/win32/), so that the subsystems include no system header of either.
//
// A socket is an int, -1 for none. On Windows it carries a SOCKET handle: kernel handles keep
// their value within 32 bits, so the narrowing loses nothing. Winsock is started by the first
// call that needs it. Nothing here raises SIGPIPE: a send to a peer that has gone fails instead.

// An IPv4 address and port, both in network byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

constexpr uint32_t hostToNetwork32(uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
constexpr uint16_t hostToNetwork16(uint16_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}
constexpr uint32_t networkToHost32(uint32_t value) {
  return hostToNetwork32(value);
}
constexpr uint16_t networkToHost16(uint16_t value) {
  return hostToNetwork16(value);
}

// A TCP or UDP socket, not inherited by child processes; -1 on failure (lastSocketError()).
int openTcpSocket();
int openUdpSocket();
void closeSocket(int socket);
// Ends both directions; a read blocked on the socket returns.
void shutdownSocket(int socket);

// The error of the last failed call on this thread, and what kind it is.
int lastSocketError();
bool socketInterrupted(int error);  // a signal came first: try again
bool socketWouldBlock(int error);   // nothing to read or write without waiting
bool connectionAborted(int error);  // a queued connection was reset before it was accepted
bool listenerBroken(int error);     // the listening socket itself is unusable

enum class SocketOption { kNoDelay, kReuseAddress, kKeepAlive, kBroadcast, kSendBuffer };
// 0 on success.
int setSocketOption(int socket, SocketOption option, int value);
// Keepalive probes after `idleSeconds` of silence, every `intervalSeconds`, `count` of them, and
// `userTimeoutMs` for unacknowledged data, where the system offers each; failures are ignored.
void setDeadPeerTimes(int socket, int idleSeconds, int intervalSeconds, int count,
                      unsigned userTimeoutMs);

// 0 on success, as the system calls.
int bindSocket(int socket, Ipv4Endpoint local);
int listenOn(int socket, int backlog);
// The accepted socket (not inherited), or -1; `peer` gets the client's address.
int acceptClient(int listening, Ipv4Endpoint& peer);
// Connects a TCP socket (blocking); 0 on success.
int connectTo(int socket, Ipv4Endpoint remote);
// The address and port the socket is bound to; false when it cannot be read.
bool localEndpointOf(int socket, Ipv4Endpoint& local);

// Bytes sent or received, or -1 (lastSocketError()); 0 from a receive is the peer's end.
long sendOn(int socket, const void* data, size_t length);
// Without waiting: what the socket takes now, or -1 with socketWouldBlock() when it has no room.
long sendNow(int socket, const void* data, size_t length);
long sendTo(int socket, const void* data, size_t length, Ipv4Endpoint destination);
long receiveOn(int socket, void* buffer, size_t length);
// A datagram and where it came from.
long receiveFrom(int socket, void* buffer, size_t length, Ipv4Endpoint& source);
// Without waiting: -1 with socketWouldBlock() when nothing is there.
long receiveNow(int socket, void* buffer, size_t length);
// As receiveNow, but the bytes stay queued for the next receive.
long peekNow(int socket, void* buffer, size_t length);

// One socket to wait on; `ready` is set when it can be read, has ended or has failed.
struct SocketWait {
  int socket = -1;  // -1: left out
  bool ready = false;
};
// Waits until a socket of `waits` (at most kMaxSocketWaits of them) is ready or `timeoutMs`
// passed (-1: no limit). Returns how many are ready, 0 after the timeout, -1 on failure or
// interruption.
inline constexpr size_t kMaxSocketWaits = 5;
int waitReadable(SocketWait* waits, size_t count, int timeoutMs);

// A wake-up that a socket wait sees: once signalled, its handle stays ready to read. The handle
// goes into a SocketWait beside the sockets; -1 when none could be made.
int openWakeEvent();
void signalWakeEvent(int wake);
void closeWakeEvent(int wake);

// Dotted-quad text of an address in network byte order, and back: exactly four decimal parts,
// none above 255, nothing else.
std::string ipv4Text(uint32_t address);
std::optional<uint32_t> parseIpv4(const std::string& text);

// This host's name, terminated, into `buffer`; false when it does not fit or cannot be had.
bool localHostName(char* buffer, size_t size);
// Whether `name` resolves to an IPv4 address.
bool resolvesToIpv4(const char* name);

}  // namespace tw
