#include "presence/service_registration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/debug_log.h"
#include "platform/sockets.h"

namespace tw {
namespace {

constexpr size_t kMaxTxtValue = 255;  // what one length byte can state

}  // namespace

int buildTxtRecord(int txtCount, const char* const* txtValues,
                   std::array<uint8_t, kTxtBufferSize>& txt) {
  txt.fill(0);
  size_t length = 0;
  for (int i = 0; i < txtCount; ++i) {
    const char* value = txtValues[i] != nullptr ? txtValues[i] : "";
    size_t valueLength = std::strlen(value);
    if (valueLength > kMaxTxtValue) {
      debugPrintf("TXT value %d is %zu bytes long, more than %zu; service not registered\n", i,
                  valueLength, kMaxTxtValue);
      txt.fill(0);
      return -1;
    }
    if (length + 1 + valueLength > txt.size()) {
      debugPrintf("TXT record longer than %zu bytes at value %d; service not registered\n",
                  txt.size(), i);
      txt.fill(0);
      return -1;
    }
    txt[length++] = static_cast<uint8_t>(valueLength);
    std::memcpy(txt.data() + length, value, valueLength);
    length += valueLength;
  }
  return static_cast<int>(length);
}

const char* defaultForDot(const char* text) {
  return text != nullptr && std::strcmp(text, ".") == 0 ? "" : text;
}

void ServiceRegistration::registerService(DnsServiceRef& serviceRef, const char* serviceName,
                                          const char* serviceType, const char* domain,
                                          const char* host, const char* port, int txtCount,
                                          const char* const* txtValues) {
  // Decimal text as atoi reads it (leading blanks and a sign allowed); the low 16 bits count.
  uint16_t portValue = hostToNetwork16(static_cast<uint16_t>(std::strtol(port, nullptr, 10)));

  std::array<uint8_t, kTxtBufferSize> txt{};
  serviceName = defaultForDot(serviceName);
  domain = defaultForDot(domain);
  int txtLength = buildTxtRecord(txtCount, txtValues, txt);
  if (txtLength < 0) return;

  // The TXT record shown as text, which ends at its first zero byte; a record that fills the
  // whole buffer has no terminator, so the length bounds it.
  std::printf("Registering Service %s.%s%s", serviceName, serviceType, domain);
  if (host != nullptr && host[0] != '\0') std::printf(" host %s", host);
  std::printf(" port %s %.*s\n", port, txtLength, reinterpret_cast<const char*>(txt.data()));
  std::fflush(stdout);

  (void)service_.registerService(serviceRef, serviceName, serviceType, domain, host, portValue,
                                 static_cast<uint16_t>(txtLength), txt.data());
}

}  // namespace tw
