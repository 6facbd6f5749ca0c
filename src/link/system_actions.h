#pragma once

namespace tw {

// The PC-wide actions a client can ask for: starting the two media programs, shutting down,
// sleeping and hibernating. None reports an outcome to the client.
class SystemActions {
 public:
  void launchMediaPlayer() {}
  void launchMediaCenter() {}
  void shutDown() {}
  void suspend() {}
  void hibernate() {}
};

}  // namespace tw
