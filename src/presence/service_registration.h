#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/dns_service.h"

namespace tw {

inline constexpr size_t kTxtBufferSize = 2048;

// Fills `txt` (zeroed first) with one entry per value: a length byte, then the value's
// characters. Returns the record's length, 0 for no values, or -1 when a value is longer than
// 255 bytes or the record would not fit in the buffer; a refusal writes a debug line naming it.
int buildTxtRecord(int txtCount, const char* const* txtValues,
                   std::array<uint8_t, kTxtBufferSize>& txt);

// A name or domain of exactly "." stands for the library's default: the empty text.
const char* defaultForDot(const char* text);

// Registers the server with the host's DNS-SD service once at start-up. Fire and forget: the
// outcome is not examined and nothing is reported to the user. User-interface thread.
class ServiceRegistration {
 public:
  explicit ServiceRegistration(DnsService& service) : service_(service) {}

  // Registers `serviceName` of `serviceType` in `domain` on `port` (decimal text); `host` may be
  // null (this machine). Writes a trace line to stdout first. Input the TXT record cannot hold
  // is refused with a debug line, and nothing is registered.
  void registerService(DnsServiceRef& serviceRef, const char* serviceName, const char* serviceType,
                       const char* domain, const char* host, const char* port, int txtCount,
                       const char* const* txtValues);

 private:
  DnsService& service_;
};

}  // namespace tw
