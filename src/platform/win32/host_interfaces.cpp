/*
 * Turns the system's adapter list into HostInterface records, one for each adapter, in list order.
 * An adapter without an IPv4 address is still listed, and only the first such address of an
 * adapter is kept.
 */
#include "platform/host_interfaces.h"

#include "platform/win32/adapter_addresses.h"
#include "platform/win32/wide_text.h"

namespace tw {

bool listHostInterfaces(std::vector<HostInterface>& out) {
  AdapterList list = adapterAddresses();
  // Leaves before the clear, so a failed query keeps the caller's old entries.
  if (list.first == nullptr) return false;
  out.clear();
  for (IP_ADAPTER_ADDRESSES* adapter = list.first; adapter != nullptr; adapter = adapter->Next) {
    HostInterface host;
    // The name people see ("Ethernet", "Wi-Fi"); the description is the adapter's model.
    host.name = adapter->FriendlyName != nullptr ? narrowed(adapter->FriendlyName) : "";
    // Also steps in when narrowing gave an empty string; AdapterName is already a char string.
    if (host.name.empty() && adapter->AdapterName != nullptr) host.name = adapter->AdapterName;
    host.description = adapter->Description != nullptr ? narrowed(adapter->Description) : "";
    host.index = adapter->IfIndex;
    host.kind = adapter->IfType == IF_TYPE_ETHERNET_CSMACD ? HostInterface::Kind::kEthernet
                : adapter->IfType == IF_TYPE_IEEE80211     ? HostInterface::Kind::kWireless
                                                           : HostInterface::Kind::kOther;
    for (IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      // Kept in network byte order, as the socket address holds it.
      host.firstAddress = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
      break;
    }
    out.push_back(host);
  }
  return true;
}

}  // namespace tw
