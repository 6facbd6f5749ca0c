#pragma once

#include "app/server_state.h"
#include "platform/dialog.h"

namespace tw {

// Choices the headless front end passes to presence.
struct PresenceOptions {
  int adapter = -1;  // entry of the adapter table to use when several qualify; -1: the first
};

// How the server makes itself findable: the local address, the SSDP announcements and the DNS-SD
// registration. Every call runs on the user-interface thread.
class Presence {
 public:
  Presence(ServerState& state, Dialog& dialog, const PresenceOptions& options);
  ~Presence();

  bool selectLocalAddress();  // false stops start-up
  bool startAnnouncer();      // false stops start-up
  void onTimer();             // every 500 ms on the user-interface thread
  void registerService();     // outcome not examined

 private:
  ServerState& state_;
  Dialog& dialog_;
  PresenceOptions options_;
};

}  // namespace tw
