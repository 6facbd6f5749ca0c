#include "platform/users.h"

namespace tw {

// Windows names its users by SID, which the socket table does not give: every connection from
// this PC counts as this program's own user (localPeerUid answers 0), as it did before local
// users were told apart.
uint32_t processUserId() {
  return 0;
}

std::string userName(uint32_t uid) {
  return "user " + std::to_string(uid);
}

}  // namespace tw
