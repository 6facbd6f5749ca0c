#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "wire/wire_records.h"

namespace tw::client {

// One record received from the server.
struct Incoming {
  enum Kind {
    kReply,      // `reply` is set
    kFrame,      // `sequence` and `payload` are set
    kTimeout,    // nothing arrived in time
    kClosed,     // the server closed the connection
    kFailed,     // the connection broke
    kBadMarker,  // bytes that start no known record: the stream is out of step
  };
  Kind kind = kTimeout;
  ControlReply reply;
  uint32_t sequence = 0;
  std::array<uint8_t, kFramePayloadSize> payload{};

  bool silent() const;  // a frame with sequence 0 and an all-zero payload
};

// The client's side of the control connection, used by tidewhisper-client and by the tests.
class ClientConnection {
 public:
  ClientConnection() = default;
  ~ClientConnection();
  ClientConnection(ClientConnection&& other) noexcept;
  ClientConnection& operator=(ClientConnection&& other) noexcept;

  // Connects to host:port (a name or an IPv4 address). On failure returns false with `error`.
  bool connect(const std::string& host, uint16_t port, std::string& error);

  // Reads the 20-byte banner and checks it.
  bool readBanner(std::string& error, int timeoutMs = 5000);

  bool send(const ControlCommand& command);
  bool sendBytes(const void* data, size_t length);
  bool sendSystem(uint16_t code);

  // Waits up to `timeoutMs` for the next record to begin, then reads it whole.
  Incoming receive(int timeoutMs);

  // Orderly close, or an abortive one that makes the server's read fail (RST).
  void close();
  void reset();

  int fd() const { return fd_; }

 private:
  // Reads exactly `length` bytes, waiting at most `timeoutMs` for each piece.
  Incoming::Kind readExact(uint8_t* buffer, size_t length, int timeoutMs);

  int fd_ = -1;
};

inline constexpr uint16_t kDefaultPort = 17769;

// Splits "HOST[:PORT]"; false if the port is not a number from 1 to 65535.
bool parseEndpoint(const std::string& text, std::string& host, uint16_t& port);

}  // namespace tw::client
