// Winsock 2 behind the socket interface. WSAPoll needs version 2.2, which the first call asks for.
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// (after Winsock's own, which it needs)
#include <mstcpip.h>

#include <cstring>

// The retransmission time limit in seconds (Windows 10 and later); older headers lack its name.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace tw {
namespace {

bool startWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET handle(int socket) {
  return static_cast<SOCKET>(static_cast<intptr_t>(socket));
}

int fromHandle(SOCKET socket) {
  return socket == INVALID_SOCKET ? -1 : static_cast<int>(static_cast<intptr_t>(socket));
}

sockaddr_in toAddress(Ipv4Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.address;
  address.sin_port = endpoint.port;
  return address;
}

int openSocket(int type, int protocol) {
  if (!startWinsock()) return -1;
  // WSA_FLAG_NO_HANDLE_INHERIT: the close-on-exec of Windows.
  return fromHandle(::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int optionInt(int socket, int level, int name, int value) {
  return ::setsockopt(handle(socket), level, name, reinterpret_cast<const char*>(&value),
                      sizeof(value));
}

int clampLength(size_t length) {
  return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
}

}  // namespace

int openTcpSocket() {
  return openSocket(SOCK_STREAM, IPPROTO_TCP);
}

int openUdpSocket() {
  return openSocket(SOCK_DGRAM, IPPROTO_UDP);
}

void closeSocket(int socket) {
  ::closesocket(handle(socket));
}

void shutdownSocket(int socket) {
  ::shutdown(handle(socket), SD_BOTH);
}

int lastSocketError() {
  return ::WSAGetLastError();
}

bool socketInterrupted(int error) {
  return error == WSAEINTR;
}

bool socketWouldBlock(int error) {
  return error == WSAEWOULDBLOCK;
}

bool connectionAborted(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED;
}

bool listenerBroken(int error) {
  return error == WSAEBADF || error == WSAEINVAL || error == WSAENOTSOCK || error == WSAEFAULT ||
         error == WSANOTINITIALISED;
}

int setSocketOption(int socket, SocketOption option, int value) {
  switch (option) {
    case SocketOption::kNoDelay:
      return optionInt(socket, IPPROTO_TCP, TCP_NODELAY, value);
    case SocketOption::kReuseAddress:
      // Windows' SO_REUSEADDR would let another program bind the port this listener holds,
      // which the option's use here (binding again while old connections sit in TIME_WAIT)
      // does not ask for: it is not passed on.
      return 0;
    case SocketOption::kKeepAlive:
      return optionInt(socket, SOL_SOCKET, SO_KEEPALIVE, value);
    case SocketOption::kBroadcast:
      return optionInt(socket, SOL_SOCKET, SO_BROADCAST, value);
    case SocketOption::kSendBuffer:
      return optionInt(socket, SOL_SOCKET, SO_SNDBUF, value);
  }
  return -1;
}

void setDeadPeerTimes(int socket, int idleSeconds, int intervalSeconds, int /*count*/,
                      unsigned userTimeoutMs) {
  // The probe count is the system's own (ten) before Windows 10; the retransmission limit stands
  // in for the user timeout.
  tcp_keepalive times{};
  times.onoff = 1;
  times.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
  times.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
  DWORD returned = 0;
  (void)::WSAIoctl(handle(socket), SIO_KEEPALIVE_VALS, &times, sizeof(times), nullptr, 0, &returned,
                   nullptr, nullptr);
  (void)optionInt(socket, IPPROTO_TCP, TCP_MAXRT, static_cast<int>(userTimeoutMs / 1000));
}

int bindSocket(int socket, Ipv4Endpoint local) {
  sockaddr_in address = toAddress(local);
  return ::bind(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

int listenOn(int socket, int backlog) {
  return ::listen(handle(socket), backlog);
}

int acceptClient(int listening, Ipv4Endpoint& peer) {
  sockaddr_in address{};
  int length = sizeof(address);
  // Sockets are not inherited unless asked for; the accepted one takes the listener's flags.
  SOCKET accepted = ::accept(handle(listening), reinterpret_cast<sockaddr*>(&address), &length);
  peer = Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
  return fromHandle(accepted);
}

int connectTo(int socket, Ipv4Endpoint remote) {
  sockaddr_in address = toAddress(remote);
  return ::connect(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

bool localEndpointOf(int socket, Ipv4Endpoint& local) {
  sockaddr_in address{};
  int length = sizeof(address);
  if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  local = Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
  return true;
}

long sendOn(int socket, const void* data, size_t length) {
  return ::send(handle(socket), static_cast<const char*>(data), clampLength(length), 0);
}

long sendNow(int socket, const void* data, size_t length) {
  // As for receiving: look first whether the socket has room, then send what it takes.
  WSAPOLLFD poll{handle(socket), POLLWRNORM, 0};
  int ready = ::WSAPoll(&poll, 1, 0);
  if (ready == 0) ::WSASetLastError(WSAEWOULDBLOCK);
  if (ready <= 0) return -1;
  return sendOn(socket, data, length);
}

long sendTo(int socket, const void* data, size_t length, Ipv4Endpoint destination) {
  sockaddr_in address = toAddress(destination);
  return ::sendto(handle(socket), static_cast<const char*>(data), clampLength(length), 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

long receiveOn(int socket, void* buffer, size_t length) {
  return ::recv(handle(socket), static_cast<char*>(buffer), clampLength(length), 0);
}

long receiveFrom(int socket, void* buffer, size_t length, Ipv4Endpoint& source) {
  sockaddr_in address{};
  int size = sizeof(address);
  long n = ::recvfrom(handle(socket), static_cast<char*>(buffer), clampLength(length), 0,
                      reinterpret_cast<sockaddr*>(&address), &size);
  source = Ipv4Endpoint{address.sin_addr.s_addr, address.sin_port};
  return n;
}

namespace {

// Winsock has no per-call MSG_DONTWAIT: a receive that must not wait looks first. False, with
// WSAEWOULDBLOCK (or the poll's own error) as the last error, when there is nothing to read.
bool readableNow(int socket) {
  WSAPOLLFD poll{handle(socket), POLLRDNORM, 0};
  int ready = ::WSAPoll(&poll, 1, 0);
  if (ready == 0) ::WSASetLastError(WSAEWOULDBLOCK);
  return ready > 0;
}

}  // namespace

long receiveNow(int socket, void* buffer, size_t length) {
  if (!readableNow(socket)) return -1;
  return receiveOn(socket, buffer, length);
}

long peekNow(int socket, void* buffer, size_t length) {
  if (!readableNow(socket)) return -1;
  return ::recv(handle(socket), static_cast<char*>(buffer), static_cast<int>(length), MSG_PEEK);
}

int waitReadable(SocketWait* waits, size_t count, int timeoutMs) {
  // WSAPoll fails on a socket that is none, where poll() leaves it out: only the real ones go in.
  WSAPOLLFD polls[kMaxSocketWaits];
  size_t index[kMaxSocketWaits];
  ULONG used = 0;
  if (count > kMaxSocketWaits) count = kMaxSocketWaits;
  for (size_t i = 0; i < count; ++i) {
    waits[i].ready = false;
    if (waits[i].socket < 0) continue;
    polls[used] = WSAPOLLFD{handle(waits[i].socket), POLLRDNORM, 0};
    index[used++] = i;
  }
  if (used == 0) {
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  int ready = ::WSAPoll(polls, used, timeoutMs);
  if (ready <= 0) return ready;
  for (ULONG i = 0; i < used; ++i)
    waits[index[i]].ready = (polls[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  return ready;
}

int openWakeEvent() {
  // A UDP socket that sends to itself on loopback: WSAPoll waits on sockets only. A datagram
  // once sent stays queued, so the socket stays ready to read, as a signalled eventfd does.
  int wake = openUdpSocket();
  if (wake < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  if (::bind(handle(wake), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(handle(wake), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(handle(wake), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    closeSocket(wake);
    return -1;
  }
  return wake;
}

void signalWakeEvent(int wake) {
  const char one = 1;
  (void)::send(handle(wake), &one, 1, 0);
}

void closeWakeEvent(int wake) {
  closeSocket(wake);
}

std::string ipv4Text(uint32_t address) {
  (void)startWinsock();
  char text[INET_ADDRSTRLEN] = {};
  in_addr raw{};
  raw.s_addr = address;
  ::inet_ntop(AF_INET, &raw, text, sizeof(text));
  return text;
}

std::optional<uint32_t> parseIpv4(const std::string& text) {
  // Winsock's inet_pton takes the same strict dotted quad as POSIX's.
  (void)startWinsock();
  in_addr parsed{};
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return parsed.s_addr;
}

bool localHostName(char* buffer, size_t size) {
  if (size == 0 || !startWinsock()) return false;
  if (::gethostname(buffer, clampLength(size)) != 0) return false;
  return std::memchr(buffer, '\0', size) != nullptr;
}

bool resolvesToIpv4(const char* name) {
  if (!startWinsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
  ::freeaddrinfo(result);
  return result != nullptr;
}

}  // namespace tw
