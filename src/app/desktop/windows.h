#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include "presence/sel_ip.h"

class QLabel;

namespace tw {

// Icon 128: the window, the tray and the About box show it.
QIcon appIcon();

// Dialog 100, "About Tidewhisper": the icon, the version line, a second line and OK.
class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* owner);
};

// Dialog 132, "Status": the announced address and the connected client, as given when it opens.
// Closed by OK, Escape or the close box; nothing is stored.
class StatusDialog : public QDialog {
 public:
  static constexpr int kHostLabel = 1004;
  static constexpr int kClientLabel = 1005;

  // `clientName`: the connected device's name (empty: none known), shown above its address in
  // the empty room below and beside the client label, cut short when it is longer still.
  StatusDialog(QWidget* owner, const QString& hostText, const QString& clientText,
               const QString& clientName = {});
  QString labelText(int id) const;

 private:
  QLabel* host_ = nullptr;
  QLabel* client_ = nullptr;
};

// "%d.%d.%d.%d" of an address in network byte order, the first octet in the lowest byte.
QString dottedAddress(uint32_t address);

// Dialog 129, "Select network adapter": one line per adapter in table order, line 0 current when
// it opens; every change of line is stored at once through SelIP. No Cancel: OK, Escape and the
// close box all keep the last line chosen.
class SelIPDialog : public QDialog {
 public:
  static constexpr int kAdapterList = SelIP::kAdapterList;
  SelIPDialog(QWidget* owner, SelIP& logic);
};

// Runs the chooser modally, owned by the main window.
class QtAdapterChooser : public AdapterChooser {
 public:
  explicit QtAdapterChooser(QWidget* owner) : owner_(owner) {}
  void runModal(SelIP& logic) override;

 private:
  QWidget* owner_;
};

}  // namespace tw
