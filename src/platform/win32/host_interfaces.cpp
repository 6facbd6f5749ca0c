#include "platform/host_interfaces.h"

#include "platform/win32/adapter_addresses.h"

namespace tw {

bool listHostInterfaces(std::vector<HostInterface>& out) {
  AdapterList list = adapterAddresses();
  if (list.first == nullptr) return false;
  out.clear();
  for (IP_ADAPTER_ADDRESSES* adapter = list.first; adapter != nullptr; adapter = adapter->Next) {
    HostInterface host;
    host.name = adapter->AdapterName != nullptr ? adapter->AdapterName : "";
    host.index = adapter->IfIndex;
    for (IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      host.firstAddress = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
      break;
    }
    out.push_back(host);
  }
  return true;
}

}  // namespace tw
