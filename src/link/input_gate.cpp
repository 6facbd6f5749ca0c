/*
 * Reduces session states to one flag that lets input pass only while the session is active and
 * unlocked.
 */
#include "link/input_gate.h"

#include "platform/debug_log.h"

namespace tw {

void InputGate::sessionChanged(SessionState state) {
  // Repeated states return early, keeping the log to changes.
  if (state == last_) return;
  last_ = state;
  allows_ = state.active && !state.locked;
  if (allows_)
    debugOutput("Session in front and unlocked: input allowed\n");
  else if (!state.active)
    debugOutput("Session not in front: pointer, key and text input dropped\n");
  else
    debugOutput("Session locked: pointer, key and text input dropped\n");
}

}  // namespace tw
