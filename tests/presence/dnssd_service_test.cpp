#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/dns_service.h"

namespace tw {
namespace {

// The real library with no DNS-SD daemon to reach: the call fails at once, keeps nothing, and
// the library says nothing on stderr.
TEST(DnssdServiceTest, NoDaemonFailsQuietly) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tw-no-bus", 1);
  ::unsetenv("AVAHI_COMPAT_NOWARN");
  testing::internal::CaptureStderr();
  std::unique_ptr<DnsService> service = makeDnsService();
  DnsServiceRef ref;
  int32_t result = service->registerService(ref, "Tidewhisper", "_afpovertcp._tcp", "", nullptr,
                                            htons(17769), 0, "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(result, 0);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace tw
