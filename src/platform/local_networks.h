#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tw {

// This host's IPv4 networks: each interface address with its prefix length (address in network
// byte order), loopback included. Empty when they cannot be read.
std::vector<std::pair<uint32_t, int>> localIpv4Networks();

}  // namespace tw
