#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/connection_reader.h"
#include "wire/wire_records.h"

namespace tw {

// Whether the first bytes of a connection can begin a client record: its type field (bytes 2 and
// 3) holds 1 to 4. A TLS hello, an SSH identification line, an HTTP request line or anything
// else another program sends cannot, so the four bytes up to the end of the type field decide
// (an SSH line may be shorter than a record: waiting for a whole one could wait for ever).
enum class FirstBytes { kNeedMore, kRecord, kForeign };
inline constexpr size_t kFirstBytesNeeded = 4;
FirstBytes checkFirstBytes(const uint8_t* bytes, size_t length);
// What foreign first bytes look like, for the debug line: "TLS handshake", "SSH banner", "HTTP
// request" or "Unknown protocol".
const char* foreignProtocolName(const uint8_t* bytes, size_t length);

// The records of a client that is not allowed yet, taken as the bytes arrive: every record is
// read whole (a text record with its body) and dropped, never queued, except that the last
// stream switch is kept to be carried out once the client is allowed.
class HeldRecords {
 public:
  // Takes the next bytes of the connection, from its first byte on.
  void feed(const uint8_t* bytes, size_t length);

  // What the first bytes were; kNeedMore until enough have come.
  FirstBytes firstBytes() const { return firstBytes_; }
  // The name of the protocol they belong to, once they are kForeign.
  const char* foreignProtocol() const { return foreignProtocolName(first_.data(), seen_); }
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
  FirstBytes firstBytes_ = FirstBytes::kNeedMore;
  std::optional<ControlCommand> streamSwitch_;
  size_t dropped_ = 0;
};

}  // namespace tw
