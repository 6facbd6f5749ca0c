#pragma once

#include <functional>

namespace tw {

// Our login session as the seat sees it: whether it is the one in front, and whether it is locked.
struct SessionState {
  bool active = true;
  bool locked = false;
  bool operator==(const SessionState&) const = default;
};

// Follows our login session. start() is called once, at start-up, on the user-interface thread.
class SessionWatch {
 public:
  virtual ~SessionWatch() = default;

  // Starts following: `changed` is called with the state as it is now and then with each change,
  // on the watch's own thread, until the watch is destroyed. Returns false, with one debug line
  // saying why, when the session cannot be followed; `changed` is never called then.
  virtual bool start(std::function<void(SessionState)> changed) = 0;
};

}  // namespace tw
