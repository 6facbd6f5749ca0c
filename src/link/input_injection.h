#pragma once

#include <array>
#include <cstdint>

#include "link/connection_reader.h"
#include "link/wire_records.h"

namespace tw {

// The client's pointer, key and text records, handled on the control server thread.
class InputInjection {
 public:
  // One relative pointer event (motion, buttons, wheel).
  void pointer(const ControlCommand& command);
  // One key event.
  void key(const ControlCommand& command);
  // Reads the text body that follows a Text record. A body of a valid length (even, 1 to 10240
  // bytes) is taken; any other announced length is read off the connection in full and dropped,
  // so the next record is found where it starts. A negative length announces no body at all.
  // Returns kClosed or kFailed when the connection ended inside the body.
  ReadStatus text(const ControlCommand& command, ConnectionReader& reader);

  // The body of the last Text record taken whole; for tests.
  const uint8_t* lastBody() const { return body_.data(); }
  size_t lastBodyLength() const { return bodyLength_; }

 private:
  std::array<uint8_t, kTextBodyCapacity> body_{};
  size_t bodyLength_ = 0;
};

}  // namespace tw
