#pragma once

#include <cstdint>
#include <memory>

namespace tw {

// One registration with the host's DNS-SD service. The service stays registered while this object
// lives; destroying it withdraws the registration.
class DnsRegistration {
 public:
  virtual ~DnsRegistration() = default;
};

// Where a registration is kept: empty until a registration has been accepted by the library.
using DnsServiceRef = std::unique_ptr<DnsRegistration>;

// The host's DNS-SD client interface, reduced to what the program does with it: registering a
// service. Whatever threads the library runs are its own; nothing is shared with them.
class DnsService {
 public:
  virtual ~DnsService() = default;

  // Registers a service on every interface with flags 0. `domain` "" is the default domain,
  // `host` null is this machine. `port` is in network byte order; `txt` holds `txtLength` bytes of
  // length-prefixed entries. Returns the library's error code (0: no error); on success `ref`
  // holds the registration. The registration's later progress is not reported.
  virtual int32_t registerService(DnsServiceRef& ref, const char* name, const char* type,
                                  const char* domain, const char* host, uint16_t port,
                                  uint16_t txtLength, const void* txt) = 0;
};

// The DNS-SD client library the program is linked with. Call it on the user-interface thread
// before the worker threads start: it prepares the library's environment.
std::unique_ptr<DnsService> makeDnsService();

}  // namespace tw
