#include "presence/local_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/debug_log.h"

namespace tw {

bool SystemHostNames::hostName(char* buffer, size_t size) const {
  if (size == 0) return false;
  if (::gethostname(buffer, size) != 0) return false;
  // A name that fills the buffer exactly comes back without its terminator.
  if (std::memchr(buffer, '\0', size) == nullptr) return false;
  return true;
}

bool SystemHostNames::resolves(const char* name) const {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &result) != 0) return false;
  ::freeaddrinfo(result);
  return result != nullptr;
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
