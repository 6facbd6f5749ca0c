#include "platform/host_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

namespace tw {

bool listHostInterfaces(std::vector<HostInterface>& out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::map<std::string, HostInterface> byName;
  for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_name == nullptr || item->ifa_addr == nullptr) continue;
    // An address with a label ("eth0:1") belongs to the device named before the colon.
    std::string name = item->ifa_name;
    name = name.substr(0, name.find(':'));
    HostInterface& host = byName[name];
    host.name = name;
    if (item->ifa_addr->sa_family == AF_PACKET) {
      host.index =
          static_cast<unsigned>(reinterpret_cast<sockaddr_ll*>(item->ifa_addr)->sll_ifindex);
    } else if (item->ifa_addr->sa_family == AF_INET && host.firstAddress == 0) {
      host.firstAddress = reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
    }
  }
  ::freeifaddrs(list);
  out.clear();
  for (auto& [name, host] : byName) {
    if (host.index == 0) host.index = ::if_nametoindex(name.c_str());
    out.push_back(host);
  }
  return true;
}

}  // namespace tw
