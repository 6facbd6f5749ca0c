#pragma once

#include <QDialog>

#include "access/client_list.h"

class QBoxLayout;
class QCheckBox;
class QGroupBox;
class QListWidget;
class QPushButton;

namespace tw {

// "Trusted devices": the trusted-client list, one row per entry with its name, its kind
// (handheld, browser, network...), its address and its last visit; Rename for the chosen one,
// and Forget, which asks first. Close is the default button: Enter never forgets. Two entries of
// one name are told apart by when they were added. Reads the list when it opens and after each
// change; the running server reads it afresh at each connection, and a client connected from a
// forgotten entry is disconnected at its next record. GUI thread.
class TrustedDevicesWindow : public QDialog {
 public:
  TrustedDevicesWindow(QWidget* owner, ClientListFile file);

  QListWidget& entries() { return *entries_; }
  void forgetChosen();  // the Forget button: asks, then forgets the chosen entry
  void renameChosen();  // the Rename button: asks for the new name
  // Gives the chosen entry `name` (one line; empty: none).
  void renameChosenTo(const std::string& name);

  // The row of one entry; `twin`: another entry has the same name.
  static QString rowText(const TrustedClient& entry, bool twin);

  // What the chosen device may do: one check box per right, written to its entry as soon as it
  // is ticked or cleared (trusted_devices_rights.cpp).
  QCheckBox& rightBox(DeviceRights::Right right);
  void setChosenRight(DeviceRights::Right right, bool granted);

 private:
  void reload();
  // The rights section below the list, and showing the chosen row's rights in it.
  void addRightsSection(QBoxLayout& layout);
  void showChosenRights();
  std::string chosenId() const;

  ClientListFile file_;
  ClientList list_;
  QListWidget* entries_ = nullptr;
  QPushButton* forget_ = nullptr;
  QGroupBox* rights_ = nullptr;
  QCheckBox* rightBoxes_[4] = {};  // in the order of kEveryRight
  QPushButton* rename_ = nullptr;
};

}  // namespace tw
