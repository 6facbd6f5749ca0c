#pragma once

#include <cstddef>

#include "core/server_state.h"
#include "platform/dialog.h"
#include "presence/adapter_table.h"
#include "presence/sel_ip.h"

namespace tw {

// The host's name and whether it resolves, apart so a test can hand in a host without either.
class HostNames {
 public:
  virtual ~HostNames() = default;
  // Writes the host name, terminated, into `buffer`; false when it cannot be read or does not fit.
  virtual bool hostName(char* buffer, size_t size) const = 0;
  // Whether `name` resolves to an IPv4 address.
  virtual bool resolves(const char* name) const = 0;
};

// gethostname and getaddrinfo.
class SystemHostNames : public HostNames {
 public:
  bool hostName(char* buffer, size_t size) const override;
  bool resolves(const char* name) const override;
};

// Settles `hostName` and `localAddress` once at start-up: the host's name, a check that it
// resolves, the adapter table, and the only adapter or the one picked in the chooser. False
// when no address can be settled; start-up then stops. User-interface thread, before the
// worker threads start.
bool selectLocalAddress(ServerState& state, Dialog& dialog, AdapterTable& table,
                        AdapterChooser& chooser, const HostNames& names);

}  // namespace tw
