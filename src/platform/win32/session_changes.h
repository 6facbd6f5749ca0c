#pragma once

#include <cstdint>

#include "platform/session_watch.h"

namespace tw {

// What one WM_WTSSESSION_CHANGE event (its wParam, a WTS_* code) makes of our session's state:
// a lock or unlock, our session connected to the console or a remote client (it is in front),
// or disconnected from it (another user's session took the console). Other events change
// nothing.
SessionState sessionAfter(SessionState state, uintptr_t event);

}  // namespace tw
