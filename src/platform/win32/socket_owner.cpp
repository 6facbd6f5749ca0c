#include "platform/socket_owner.h"

namespace tw {

// Not told apart on Windows yet (see users.cpp): the connection is this program's user's.
std::optional<uint32_t> localPeerUid(uint32_t /*peerAddress*/, uint16_t /*peerPort*/,
                                     uint32_t /*localAddress*/, uint16_t /*localPort*/) {
  return 0;
}

}  // namespace tw
