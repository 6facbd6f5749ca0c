/*
 * Carries the client's end of the control link over one TCP socket: it connects, checks the
 * banner, sends commands and turns incoming bytes into records. Callers connect first, then read
 * the banner, since those bytes come ahead of any record and would otherwise be taken for one.
 * Everything that arrives goes through readExact, whose result receive and readBanner translate
 * into a record kind or an error text. The descriptor is the only state, and -1 means not
 * connected.
 */
#include "client_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw::client {

bool Incoming::silent() const {
  return kind == kFrame && sequence == 0 &&
         std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0; });
}

ClientConnection::~ClientConnection() {
  close();
}

// The source gives up the descriptor, so its destructor cannot close the socket that this object
// now owns.
ClientConnection::ClientConnection(ClientConnection&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

ClientConnection& ClientConnection::operator=(ClientConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool ClientConnection::connect(const std::string& host, uint16_t port, std::string& error) {
  // Drops a connection that is still open, and leaves fd_ at -1, which the loop below relies on to
  // try addresses.
  close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  int lastErrno = 0;
  // Tries the addresses in turn and stops at the first that accepts, because fd_ is then no longer
  // negative.
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
    } else {
      lastErrno = errno;
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) {
    error = "cannot connect to " + host + ":" + service + ": " + std::strerror(lastErrno);
    return false;
  }
  // Turns off Nagle's algorithm, so small command records go out at once instead of waiting for
  // earlier data to be acknowledged.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return true;
}

Incoming::Kind ClientConnection::readExact(uint8_t* buffer, size_t length, int timeoutMs) {
  size_t have = 0;
  while (have < length) {
    // The timeout starts afresh for each wait, so slow but steady data can take longer than
    // timeoutMs in total. A signal also restarts it.
    pollfd wait{fd_, POLLIN, 0};
    int ready = ::poll(&wait, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // Only a timeout before the first byte is harmless. After a partial read those bytes are gone
    // from the stream, so trying again would start in the middle of a record.
    if (ready == 0) return have == 0 ? Incoming::kTimeout : Incoming::kFailed;
    if (ready < 0) return Incoming::kFailed;
    ssize_t n = ::recv(fd_, buffer + have, length - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Incoming::kFailed;
    if (n == 0) return Incoming::kClosed;
    have += static_cast<size_t>(n);
  }
  return Incoming::kFrame;  // "complete"; the caller decides the record's kind
}

bool ClientConnection::readBanner(std::string& error, int timeoutMs) {
  uint8_t banner[kBanner.size()];
  Incoming::Kind got = readExact(banner, sizeof(banner), timeoutMs);
  if (got == Incoming::kTimeout) {
    error = "no banner from the server";
    return false;
  }
  if (got == Incoming::kClosed || got == Incoming::kFailed) {
    error = "the server closed the connection before its banner";
    return false;
  }
  std::string text(reinterpret_cast<char*>(banner), sizeof(banner));
  if (text != kBanner) {
    error = "unexpected banner '" + text + "': not a Tidewhisper server";
    return false;
  }
  return true;
}

bool ClientConnection::sendBytes(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL makes a write to a closed connection fail here instead of raising SIGPIPE. A
    // short write is continued from where it stopped.
    ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ClientConnection::send(const ControlCommand& command) {
  uint8_t bytes[kCommandSize];
  command.encode(bytes);
  return sendBytes(bytes, sizeof(bytes));
}

bool ClientConnection::sendSystem(uint16_t code) {
  ControlCommand command;
  command.type = kSystem;
  command.args[0] = code;
  return send(command);
}

Incoming ClientConnection::receive(int timeoutMs) {
  Incoming in;
  uint8_t header[kFrameHeaderSize];
  // The marker may take its time; once a record has begun the rest follows promptly.
  constexpr int kRestTimeoutMs = 5000;
  Incoming::Kind got = readExact(header, 4, timeoutMs);
  if (got != Incoming::kFrame) {
    in.kind = got;
    return in;
  }
  // A reply is as long as a frame header, so both kinds can be read in full before the marker is
  // looked at.
  got = readExact(header + 4, kFrameHeaderSize - 4, kRestTimeoutMs);
  if (got != Incoming::kFrame) {
    // The first four bytes are already consumed, so a timeout here is a failure and not something
    // the caller may retry.
    in.kind = got == Incoming::kTimeout ? Incoming::kFailed : got;
    return in;
  }
  uint32_t marker = getU32(header);
  if (marker == kReplyMarker) {
    in.kind = Incoming::kReply;
    in.reply = ControlReply::decode(header);
    return in;
  }
  // The payload buffer has a fixed size, so a frame that announces another length is rejected
  // before its payload is read.
  if (marker != kFrameMarker || getU32(header + 16) != kFramePayloadSize) {
    in.kind = Incoming::kBadMarker;
    return in;
  }
  in.sequence = getU32(header + 8);
  got = readExact(in.payload.data(), in.payload.size(), kRestTimeoutMs);
  in.kind = got == Incoming::kFrame ? Incoming::kFrame
                                    : (got == Incoming::kTimeout ? Incoming::kFailed : got);
  return in;
}

void ClientConnection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void ClientConnection::reset() {
  if (fd_ < 0) return;
  // l_onoff is 1 and l_linger is 0.
  linger hard{1, 0};  // close with RST instead of FIN
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close();
}

// The port is the default unless one is given: "pc" yields port 17769 and "pc:80" yields 80, while
// "pc:" and ":80" are refused.
bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port) {
  port = kDefaultPort;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = text;
    return !host.empty();
  }
  host = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep the value at 99999 or below, so std::stoul cannot throw; the range
  // check then refuses 65536 and up.
  if (host.empty() || digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long value = std::stoul(digits);
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace tw::client
