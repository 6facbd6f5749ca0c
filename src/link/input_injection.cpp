#include "link/input_injection.h"

#include <algorithm>

#include "platform/debug_log.h"

namespace tw {

void InputInjection::pointer(const ControlCommand&) {
  // Injection of pointer events is not wired to a desktop yet: the record is consumed.
}

void InputInjection::key(const ControlCommand&) {
  // Injection of key events is not wired to a desktop yet: the record is consumed.
}

ReadStatus InputInjection::text(const ControlCommand& command, ConnectionReader& reader) {
  const int32_t length = command.signedArg(0);
  if (length == 0) return ReadStatus::kOk;
  if (length < 0) {
    debugPrintf("Text record with negative length %d ignored\n", length);
    return ReadStatus::kOk;
  }
  const auto bytes = static_cast<size_t>(length);
  if (bytes > kTextBodyCapacity || bytes % 2 != 0) {
    // Not a body we can place: read it through the body buffer and drop it.
    debugPrintf("Text record of %d bytes dropped\n", length);
    size_t left = bytes;
    while (left > 0) {
      size_t piece = std::min(left, body_.size());
      ReadStatus status = reader.readExact(body_.data(), piece);
      if (status != ReadStatus::kOk) return status;
      left -= piece;
    }
    bodyLength_ = 0;
    return ReadStatus::kOk;
  }
  ReadStatus status = reader.readExact(body_.data(), bytes);
  bodyLength_ = status == ReadStatus::kOk ? bytes : 0;
  // Placing the text on the clipboard and pasting it is not wired to a desktop yet.
  return status;
}

}  // namespace tw
