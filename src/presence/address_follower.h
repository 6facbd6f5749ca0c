#pragma once

#include <string>

#include "core/server_state.h"
#include "presence/adapter_table.h"
#include "presence/presence_announcer.h"

namespace tw {

// Keeps the announced address one that the host still has. The address is settled once at
// start-up; a DHCP renewal or a move to another network can take it away while the server runs.
// At every check the follower looks whether the chosen adapter still has the announced address;
// when it has not, it chooses again by the start-up's rules without asking anyone: the same
// adapter (by name) if it still qualifies, else the first adapter that qualifies. The
// announcement is then built for the new address, and while no adapter qualifies nothing is
// announced. `localAddress` follows (0 while there is none). User-interface thread only.
class AddressFollower {
 public:
  AddressFollower(ServerState& state, PresenceAnnouncer& announcer,
                  std::string sysfsRoot = "/sys/class/net",
                  std::string udevDataRoot = "/run/udev/data",
                  InterfaceLister lister = listHostInterfaces);

  // The address start-up settled, chosen from `table`; checks begin from here.
  void settled(const AdapterTable& table);

  // One look at the host's interfaces; cheap when nothing changed (one interface listing).
  void check();

 private:
  void choose();

  ServerState& state_;
  PresenceAnnouncer& announcer_;
  std::string sysfsRoot_;
  std::string udevDataRoot_;
  InterfaceLister lister_;
  bool active_ = false;     // start-up settled an address
  bool current_ = false;    // the announcer announces `announced_` (or rightly nothing)
  std::string adapter_;     // the chosen adapter's name
  uint32_t announced_ = 0;  // the address announced; 0: none qualifies
};

}  // namespace tw
