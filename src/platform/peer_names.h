#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tw {

// The names another host on the network goes by, as far as they could be learnt in time.
struct FoundPeerNames {
  std::string dns;   // the network's DNS for its address (a reverse lookup); empty: none
  std::string link;  // its own answer on the local link (multicast DNS); empty: none
};

// Looks up the names of hosts by their address. Any thread; the lookups of one call run side by
// side, and whatever has not answered within the bound is left behind (it ends on its own).
class PeerNames {
 public:
  virtual ~PeerNames() = default;
  // `address` in network byte order. Returns within about `bound`.
  virtual FoundPeerNames lookUp(uint32_t address, std::chrono::milliseconds bound) = 0;
};

// The host's resolver and, where the platform has one, its multicast DNS service.
std::unique_ptr<PeerNames> makePeerNames();

}  // namespace tw
