#pragma once

#include <cstddef>
#include <cstdint>

namespace tw {

enum class ReadStatus {
  kOk,      // every byte asked for arrived
  kClosed,  // the client closed the connection in an orderly way
  kFailed,  // the connection broke (reset, error)
};

// Reads from the client's side of the connection. readExact() assembles the bytes from as many
// reads as the connection needs and never consumes a byte beyond `length`.
class ConnectionReader {
 public:
  virtual ~ConnectionReader() = default;
  virtual ReadStatus readExact(uint8_t* buffer, size_t length) = 0;
};

}  // namespace tw
