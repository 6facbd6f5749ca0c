#include "presence/local_address.h"

#include "platform/debug_log.h"
#include "platform/sockets.h"

namespace tw {

bool SystemHostNames::hostName(char* buffer, size_t size) const {
  return localHostName(buffer, size);
}

bool SystemHostNames::resolves(const char* name) const {
  return resolvesToIpv4(name);
}

bool selectLocalAddress(ServerState& state, Dialog& dialog, AdapterTable& table,
                        AdapterChooser& chooser, const HostNames& names) {
  if (!names.hostName(state.hostName.data(), state.hostName.size())) {
    state.hostName[0] = '\0';
    debugOutput("Cannot get host name!\n");
    return false;
  }
  if (!names.resolves(state.hostName.data())) {
    debugOutput("Bad host lookup!\n");
    return false;
  }

  table.build();
  if (table.count() >= 2) {
    SelIP selIP(table, state);
    chooser.runModal(selIP);
    int selected = state.selectedAdapter;
    if (selected < 0 || selected >= table.count()) selected = 0;
    state.localAddress = table.entry(selected).address;
  } else if (table.count() == 1) {
    state.selectedAdapter = 0;
    state.localAddress = table.entry(0).address;
  } else {
    dialog.messageBox("Cannot find local IP address!", "Error");
    return false;
  }
  return true;
}

}  // namespace tw
