/*
 * Words the consent question: another user's name comes before the device's name, and that before
 * the bare address, while details() adds what the heading leaves out, so text() can join both
 * without repeating anything.
 */
#include "access/consent_prompt.h"

namespace tw {

std::string ConsentRequest::heading() const {
  if (!user.empty()) return "Another user of this PC (" + user + ")";
  if (!name.empty()) return name;
  return "A device at " + address;
}

std::string ConsentRequest::details() const {
  if (!user.empty()) return {};
  if (name.empty()) return mac.empty() ? std::string() : "MAC " + mac;
  return mac.empty() ? address : address + ", MAC " + mac;
}

std::string ConsentRequest::text() const {
  std::string who = heading();
  if (const std::string where = details(); !where.empty()) who += " (" + where + ")";
  return who + " asks to use this PC. " + kWhatAllowGives;
}

}  // namespace tw
