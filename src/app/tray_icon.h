#pragma once

namespace tw {

// The notification-area icon. This one is the icon of a program without a desktop: there is
// none, and both calls do nothing. A desktop front end passes its own in AppOptions.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void add() {}
  virtual void remove() {}
};

}  // namespace tw
