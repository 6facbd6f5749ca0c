/*
 * Collects every IPv4 unicast address of every adapter, each paired with its prefix length. A null
 * list skips the loop, so a failed query and a host without IPv4 both give an empty result.
 */
#include "platform/local_networks.h"

#include "platform/win32/adapter_addresses.h"

namespace tw {

std::vector<std::pair<uint32_t, int>> localIpv4Networks() {
  std::vector<std::pair<uint32_t, int>> networks;
  AdapterList list = adapterAddresses();
  for (IP_ADAPTER_ADDRESSES* adapter = list.first; adapter != nullptr; adapter = adapter->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      networks.emplace_back(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr,
                            static_cast<int>(unicast->OnLinkPrefixLength));
    }
  }
  return networks;
}

}  // namespace tw
