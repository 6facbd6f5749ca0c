#include "presence/address_follower.h"

#include <vector>

#include "platform/debug_log.h"

namespace tw {

AddressFollower::AddressFollower(ServerState& state, PresenceAnnouncer& announcer,
                                 std::string sysfsRoot, std::string udevDataRoot,
                                 InterfaceLister lister)
    : state_(state),
      announcer_(announcer),
      sysfsRoot_(std::move(sysfsRoot)),
      udevDataRoot_(std::move(udevDataRoot)),
      lister_(std::move(lister)) {}

void AddressFollower::settled(const AdapterTable& table) {
  announced_ = state_.localAddress;
  adapter_.clear();
  for (int i = 0; i < table.count(); ++i) {
    if (table.entry(i).address == announced_) {
      adapter_ = table.entry(i).name;
      break;
    }
  }
  active_ = true;
  current_ = true;
}

void AddressFollower::check() {
  if (!active_) return;
  std::vector<HostInterface> hosts;
  if (!lister_(hosts)) return;  // the host cannot be asked now: keep what is announced
  if (current_ && announced_ != 0) {
    for (const HostInterface& host : hosts) {
      if (host.name == adapter_ && host.firstAddress == announced_) return;
    }
  }
  choose();
}

void AddressFollower::choose() {
  AdapterTable table(sysfsRoot_, udevDataRoot_, lister_);
  table.build(true);
  int chosen = table.count() > 0 ? 0 : -1;
  for (int i = 0; i < table.count(); ++i) {
    if (table.entry(i).name == adapter_) {
      chosen = i;
      break;
    }
  }
  uint32_t address = chosen >= 0 ? table.entry(chosen).address : 0;
  if (current_ && address == announced_) {
    if (chosen >= 0) adapter_ = table.entry(chosen).name;
    return;  // the same address (or still none)
  }

  if (chosen >= 0) {
    adapter_ = table.entry(chosen).name;
    debugPrintf("Local address now [%s] [%s]\n", table.entry(chosen).description.data(),
                table.entry(chosen).addressText.data());
  } else if (announced_ != 0 || !current_) {
    debugOutput("No local IP address: announcements pause\n");
  }
  announced_ = address;
  state_.localAddress = address;
  current_ = announcer_.follow(address);
}

}  // namespace tw
