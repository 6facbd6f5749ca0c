/*
 * Lists the IPv4 address and prefix length of the interface addresses the system reports, with
 * each address left in network byte order. A failed query gives an empty list.
 */
#include "platform/local_networks.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>

namespace tw {

std::vector<std::pair<uint32_t, int>> localIpv4Networks() {
  std::vector<std::pair<uint32_t, int>> networks;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return networks;
  for (ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET)
      continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    uint32_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
    networks.emplace_back(address, std::popcount(mask));
  }
  ::freeifaddrs(all);
  return networks;
}

}  // namespace tw
