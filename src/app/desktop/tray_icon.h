#pragma once

#include <QMenu>
#include <QSystemTrayIcon>
#include <functional>

#include "app/tray_icon.h"

namespace tw {

// The notification-area icon on the desktop: StatusNotifierItem where the desktop offers it, an
// XEmbed tray otherwise. Tip "Tidewhisper", icon 128; a right click opens Restore, Status,
// Trusted devices..., Connect a phone's browser... (when the build has the web door), a separator
// and Exit; a left click or a double click does nothing. Without a
// tray host the program runs without the icon. GUI thread only.
class QtTrayIcon : public TrayIcon {
 public:
  struct Handlers {
    std::function<void()> restore, status, exit, trustedDevices, connectPhone;
  };

  explicit QtTrayIcon(Handlers handlers);

  void add() override;
  void remove() override;

  // The icon is on screen: added, and a notification area is there to show it.
  bool shown() const;

  QMenu& menu() { return menu_; }
  QSystemTrayIcon& icon() { return icon_; }

 private:
  Handlers handlers_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace tw
