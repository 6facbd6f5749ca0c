#include "link/held_records.h"

#include <algorithm>
#include <cstring>

namespace tw {

FirstBytes checkFirstBytes(const uint8_t* bytes, size_t length) {
  if (length < kFirstBytesNeeded) return FirstBytes::kNeedMore;
  const auto type = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  return type >= kPointer && type <= kSystem ? FirstBytes::kRecord : FirstBytes::kForeign;
}

const char* foreignProtocolName(const uint8_t* bytes, size_t length) {
  // A TLS record of type handshake, version 3.x.
  if (length >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03) return "TLS handshake";
  if (length >= 4 && std::memcmp(bytes, "SSH-", 4) == 0) return "SSH banner";
  // An upper-case method token ("GET", "POST", "OPTIONS", "PRI", ...), then a space, as far as
  // the bytes go.
  size_t letters = 0;
  while (letters < length && bytes[letters] >= 'A' && bytes[letters] <= 'Z') ++letters;
  if (letters >= 3 && (letters == length || bytes[letters] == ' ')) return "HTTP request";
  return "Unknown protocol";
}

void HeldRecords::feed(const uint8_t* bytes, size_t length) {
  if (seen_ < kCommandSize) {
    size_t copy = std::min(length, kCommandSize - seen_);
    std::memcpy(first_.data() + seen_, bytes, copy);
    seen_ += copy;
    if (firstBytes_ == FirstBytes::kNeedMore) firstBytes_ = checkFirstBytes(first_.data(), seen_);
  }
  while (length > 0) {
    if (bodyLeft_ > 0) {
      size_t skip = std::min(length, bodyLeft_);
      bodyLeft_ -= skip;
      bytes += skip;
      length -= skip;
      continue;
    }
    size_t copy = std::min(length, kCommandSize - recordLength_);
    std::memcpy(record_.data() + recordLength_, bytes, copy);
    recordLength_ += copy;
    bytes += copy;
    length -= copy;
    if (recordLength_ == kCommandSize) {
      recordLength_ = 0;
      take(ControlCommand::decode(record_.data()));
    }
  }
}

void HeldRecords::take(const ControlCommand& command) {
  if (command.type == kSystem &&
      (command.unsignedArg(0) == kStreamOn || command.unsignedArg(0) == kStreamOff)) {
    streamSwitch_ = command;
    return;
  }
  // A text body is read as the dispatch would read it, and dropped with its record.
  if (command.type == kText && command.signedArg(0) > 0)
    bodyLeft_ = static_cast<size_t>(command.signedArg(0));
  ++dropped_;
}

HeldRecords::Continuation::Continuation(const HeldRecords& held, ConnectionReader& inner)
    : inner_(inner),
      pending_(held.record_),
      pendingLength_(held.recordLength_),
      skip_(held.bodyLeft_) {}

ReadStatus HeldRecords::Continuation::readExact(uint8_t* buffer, size_t length) {
  // Skipped body and pending bytes never coincide: a body starts only when a record has just
  // completed.
  while (skip_ > 0) {
    uint8_t discard[256];
    size_t n = std::min(skip_, sizeof(discard));
    if (ReadStatus status = inner_.readExact(discard, n); status != ReadStatus::kOk) return status;
    skip_ -= n;
  }
  // With 5 bytes pending, a 12-byte read copies those 5 and asks inner_ for 7; later reads go
  // straight through.
  size_t have = std::min(length, pendingLength_ - pendingAt_);
  std::memcpy(buffer, pending_.data() + pendingAt_, have);
  pendingAt_ += have;
  if (have == length) return ReadStatus::kOk;
  return inner_.readExact(buffer + have, length - have);
}

}  // namespace tw
