#pragma once

#include <atomic>

#include "platform/session_watch.h"

namespace tw {

// Whether the client's pointer, key and text records may reach the desktop: not while our
// session is not the one in front (another user's desktop or the greeter would get them), nor
// while it is locked. Stream, media and power codes do not ask. Input is allowed until a session
// state says otherwise, so where the session cannot be followed input works as it always has.
//
// sessionChanged() is called on the session watch's thread; allows() on the control server thread.
class InputGate {
 public:
  bool allows() const { return allows_.load(); }
  // One debug line whenever the state changes.
  void sessionChanged(SessionState state);

 private:
  std::atomic<bool> allows_{true};
  SessionState last_;
};

}  // namespace tw
