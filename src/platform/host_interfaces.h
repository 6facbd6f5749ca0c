#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

// One network interface as the host lists it.
struct HostInterface {
  std::string name;           // the system's name, e.g. "enp3s0"
  unsigned index = 0;         // the system's interface index
  uint32_t firstAddress = 0;  // first IPv4 address, network byte order; 0: none
  // What kind of link it is and the adapter's own description, where the system says so with
  // the list (Windows); on Linux they stay unknown and empty, and sysfs tells them.
  enum class Kind { kUnknown, kEthernet, kWireless, kOther };
  Kind kind = Kind::kUnknown;
  std::string description{};
};

// The host's interfaces (getifaddrs; on Windows GetAdaptersAddresses): every link, with the
// first IPv4 address the system lists for it, in any order. False when the host cannot be asked.
bool listHostInterfaces(std::vector<HostInterface>& out);

}  // namespace tw
