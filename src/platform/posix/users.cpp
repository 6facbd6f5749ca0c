/*
 * Gives the process's real user id and the login name for an id.
 */
#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

namespace tw {

uint32_t processUserId() {
  return static_cast<uint32_t>(::getuid());
}

std::string userName(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    return found->pw_name;
  // A missing entry or failed lookup still gives printable text, such as "user 1000".
  return "user " + std::to_string(uid);
}

}  // namespace tw
