#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw {

// The kernel's IPv4 neighbour table: the link-layer address a peer on one of this host's
// networks was last seen with.
//   macAddressOf: "aa:bb:cc:dd:ee:ff" for `address` (network byte order), or empty when the
//                 table holds no resolved entry (loopback, this host's own address, a peer behind
//                 a router) or cannot be read.
std::string macAddressOf(uint32_t address);

}  // namespace tw
