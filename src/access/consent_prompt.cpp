#include "access/consent_prompt.h"

namespace tw {

std::string ConsentRequest::text() const {
  std::string who = "A device at " + address;
  if (!user.empty()) who = "Another user of this PC (" + user + ")";
  if (!mac.empty()) who += " (" + mac + ")";
  return who +
         " asks to use this PC: listen to its sound and control the pointer, keyboard and power.";
}

}  // namespace tw
