#include "app/desktop/tray_icon.h"

#include "app/desktop/windows.h"
#include "platform/debug_log.h"

namespace tw {

QtTrayIcon::QtTrayIcon(Handlers handlers) : handlers_(std::move(handlers)) {
  // Each choice runs once the menu has closed, as a command message arriving later would.
  auto item = [this](const char* text, std::function<void()> Handlers::*handler) {
    QAction* action = menu_.addAction(QString::fromUtf8(text));
    QObject::connect(
        action, &QAction::triggered, &menu_,
        [this, handler] {
          if (handlers_.*handler) (handlers_.*handler)();
        },
        Qt::QueuedConnection);
  };
  item("Restore", &Handlers::restore);
  item("Status", &Handlers::status);
  item("Trusted devices...", &Handlers::trustedDevices);
  if (handlers_.connectPhone) item("Connect a phone's browser...", &Handlers::connectPhone);
  menu_.addSeparator();
  item("Exit", &Handlers::exit);
}

void QtTrayIcon::add() {
  icon_.setIcon(appIcon());
  icon_.setToolTip(QStringLiteral("Tidewhisper"));
  // The context menu is the icon's whole behaviour; activation by the left button is not taken.
  icon_.setContextMenu(&menu_);
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    debugPrintf("No notification area yet: the icon appears when a tray host starts\n");
  icon_.show();
}

bool QtTrayIcon::shown() const {
  return icon_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTrayIcon::remove() {
  icon_.hide();
}

}  // namespace tw
