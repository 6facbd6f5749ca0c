#pragma once

#include <QDialog>

#include "access/client_list.h"

class QListWidget;
class QPushButton;

namespace tw {

// "Trusted devices": the trusted-client list, one line per entry, and Forget for the chosen
// one. Reads the list when it opens and after each change; the running server reads it afresh
// at each connection, and a client connected from a forgotten entry is disconnected at its next
// record. GUI thread.
class TrustedDevicesWindow : public QDialog {
 public:
  TrustedDevicesWindow(QWidget* owner, ClientListFile file);

  QListWidget& entries() { return *entries_; }
  void forgetChosen();  // the Forget button

 private:
  void reload();

  ClientListFile file_;
  ClientList list_;
  QListWidget* entries_ = nullptr;
  QPushButton* forget_ = nullptr;
};

}  // namespace tw
