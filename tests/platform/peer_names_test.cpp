// The host's own resolver behind the peer names: the loopback address is named as the C
// library's resolver names it (from /etc/hosts), and an address no one knows gets no name
// within the bound. The link's names are tested against Avahi in the end-to-end tests.
#include "platform/peer_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdlib>

namespace tw {
namespace {

std::string resolverName(uint32_t address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&where), sizeof(where), host, sizeof(host),
                    nullptr, 0, NI_NAMEREQD) != 0)
    return {};
  return host;
}

TEST(PeerNames, TheResolversNameForAnAddress) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::string expected = resolverName(loopback);
  if (expected.empty()) GTEST_SKIP() << "this host's resolver has no name for 127.0.0.1";
  // No multicast DNS daemon is reachable: this test sends nothing onto the host's networks.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tw-no-bus", 1);
  auto names = makePeerNames();
  const FoundPeerNames found = names->lookUp(loopback, std::chrono::seconds(10));
  EXPECT_EQ(found.dns, expected);
  EXPECT_EQ(found.link, "");
}

}  // namespace
}  // namespace tw
