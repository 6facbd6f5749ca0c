#pragma once

#include <cstdint>
#include <optional>

namespace tw {

// The user that owns the other end of a TCP connection made from this host to itself (to
// loopback or to one of its own addresses): the kernel's socket table (sock_diag) is asked for
// the socket whose own end is `peer` and whose far end is `local`. Addresses and ports in
// network byte order. None when no such socket is found or the table cannot be read.
std::optional<uint32_t> localPeerUid(uint32_t peerAddress, uint16_t peerPort, uint32_t localAddress,
                                     uint16_t localPort);

}  // namespace tw
