#pragma once

namespace tw {

// Raises the process's soft limit of open descriptors to its hard limit: a desktop session's
// soft limit (often 1024) is soon reached by connections that a LAN host opens and holds, and
// every descriptor the program needs afterwards (a client's socket, the trusted-client list, the
// interface table) would then fail. Nothing changes where the limit cannot be read or set.
void raiseDescriptorLimit();

}  // namespace tw
