#include <dns_sd.h>

#include <cstdlib>

#include "platform/dns_service.h"

namespace tw {
namespace {

// Holds the library's reference; releasing it withdraws the service.
class DnssdRegistration : public DnsRegistration {
 public:
  explicit DnssdRegistration(DNSServiceRef ref) : ref_(ref) {}
  ~DnssdRegistration() override { DNSServiceRefDeallocate(ref_); }
  DnssdRegistration(const DnssdRegistration&) = delete;
  DnssdRegistration& operator=(const DnssdRegistration&) = delete;

 private:
  DNSServiceRef ref_;
};

// The library registers, probes and announces the service on a worker thread of its own, so the
// registration takes effect without the program ever processing the reference's results. The
// reply callback is therefore never called; it is here because the interface requires one.
class DnssdService : public DnsService {
 public:
  DnssdService() {
    // The compatibility library otherwise prints a three-line warning on stderr at its first
    // call. A value the user set is kept.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  }

  int32_t registerService(DnsServiceRef& ref, const char* name, const char* type,
                          const char* domain, const char* host, uint16_t port, uint16_t txtLength,
                          const void* txt) override {
    DNSServiceRef raw = nullptr;
    DNSServiceErrorType error = DNSServiceRegister(&raw, 0, 0, name, type, domain, host, port,
                                                   txtLength, txt, &onReply, nullptr);
    if (error == kDNSServiceErr_NoError && raw != nullptr)
      ref = std::make_unique<DnssdRegistration>(raw);
    return error;
  }

 private:
  static void DNSSD_API onReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*,
                                const char*, const char*, void*) {}
};

}  // namespace

std::unique_ptr<DnsService> makeDnsService() {
  return std::make_unique<DnssdService>();
}

}  // namespace tw
