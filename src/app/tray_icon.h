#pragma once

namespace tw {

// The notification-area icon. Without a desktop there is none, and both calls do nothing.
class TrayIcon {
 public:
  void add() {}
  void remove() {}
};

}  // namespace tw
