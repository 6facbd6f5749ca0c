#include "presence/presence.h"

#include <unistd.h>

namespace tw {

// Presence is not wired to the network yet: the host name is read, every other step does nothing
// and reports success.

Presence::Presence(ServerState& state, Dialog& dialog, const PresenceOptions& options)
    : state_(state), dialog_(dialog), options_(options) {}

Presence::~Presence() = default;

bool Presence::selectLocalAddress() {
  if (::gethostname(state_.hostName.data(), state_.hostName.size()) != 0) return false;
  state_.hostName.back() = '\0';
  return true;
}

bool Presence::startAnnouncer() {
  state_.announcing = 1;
  return true;
}

void Presence::onTimer() {}
void Presence::registerService() {}

}  // namespace tw
