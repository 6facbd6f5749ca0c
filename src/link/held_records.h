#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/connection_reader.h"
#include "wire/wire_records.h"

namespace tw {

// Whether the first bytes of a connection are an HTTP request line: an upper-case method token
// of three letters or more ("GET", "POST", "OPTIONS", "CONNECT", ...) followed by a space. No
// client record starts so: its third byte is the low byte of the record type.
enum class HttpCheck { kNeedMore, kHttp, kNotHttp };
HttpCheck checkHttpRequestLine(const uint8_t* bytes, size_t length);

// The records of a client that is not allowed yet, taken as the bytes arrive: every record is
// read whole (a text record with its body) and dropped, never queued, except that the last
// stream switch is kept to be carried out once the client is allowed.
class HeldRecords {
 public:
  // Takes the next bytes of the connection, from its first byte on.
  void feed(const uint8_t* bytes, size_t length);

  // What the first bytes were; kNeedMore until enough have come.
  HttpCheck http() const { return http_; }
  // The last stream switch (256 or 257) seen, if any.
  const std::optional<ControlCommand>& streamSwitch() const { return streamSwitch_; }
  size_t dropped() const { return dropped_; }

  // Reads from `inner` after handing out the bytes of an unfinished record first; the rest of an
  // unfinished text body is skipped before anything is handed out. For the connection's life
  // after the client was allowed.
  class Continuation : public ConnectionReader {
   public:
    Continuation(const HeldRecords& held, ConnectionReader& inner);
    ReadStatus readExact(uint8_t* buffer, size_t length) override;

   private:
    ConnectionReader& inner_;
    std::array<uint8_t, kCommandSize> pending_{};
    size_t pendingLength_ = 0;
    size_t pendingAt_ = 0;
    size_t skip_ = 0;
  };

 private:
  void take(const ControlCommand& command);

  std::array<uint8_t, kCommandSize> record_{};
  size_t recordLength_ = 0;  // bytes of the current record so far
  size_t bodyLeft_ = 0;      // bytes of a text body still to drop
  size_t seen_ = 0;          // bytes of the connection so far, up to a record's size
  std::array<uint8_t, kCommandSize> first_{};
  HttpCheck http_ = HttpCheck::kNeedMore;
  std::optional<ControlCommand> streamSwitch_;
  size_t dropped_ = 0;
};

}  // namespace tw
