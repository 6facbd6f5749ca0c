#pragma once

#include <cstddef>

namespace tw {

// Where whole records to the client go. An implementation sends each record in one piece, never
// interleaved with another record, and drops it when no client is connected.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void sendRecord(const void* data, size_t length) = 0;
};

}  // namespace tw
