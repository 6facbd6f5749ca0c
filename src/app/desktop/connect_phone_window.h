#pragma once

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;

namespace tw {

class WebDoor;

// "Connect a phone's browser": the web door's address with a fresh pairing key as a QR code and
// as text, a switch that opens and closes the door (remembered in the config folder), and the
// paired web devices with Forget. The pairing key is valid while the window is open: it is written
// with a short life that the window renews while it stays open, so a key left behind by a program
// that ended without closing the window soon runs out. GUI thread.
class ConnectPhoneWindow : public QDialog {
 public:
  ConnectPhoneWindow(QWidget* owner, WebDoor& door);
  ~ConnectPhoneWindow() override;

  QCheckBox& doorSwitch() { return *switch_; }
  QLabel& address() { return *address_; }
  QLabel& code() { return *code_; }
  QLabel& pairingCode() { return *pairingCode_; }
  QLabel& scanHint() { return *scanHint_; }
  QListWidget& devices() { return *devices_; }
  void forgetChosen();  // the Forget button
  void renewPairing();  // the renewal timer's tick

 private:
  void setDoorOpen(bool open);
  void showPairing();
  void reload();

  WebDoor& door_;
  QCheckBox* switch_ = nullptr;
  QLabel* scanHint_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* address_ = nullptr;
  QLabel* pairingCode_ = nullptr;  // the pairing key's short code, to type in
  QListWidget* devices_ = nullptr;
  QPushButton* forget_ = nullptr;
  std::vector<std::string> ids_;  // the list's rows
  QTimer renewal_;
};

}  // namespace tw
