// The Trusted devices window's rights section: four check boxes for the chosen device, each
// written to its entry of the list at once.

#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "app/desktop/trusted_devices_window.h"

namespace tw {
namespace {

const char* boxText(DeviceRights::Right right) {
  switch (right) {
    case DeviceRights::kListen:
      return "&Listen to this PC's sound";
    case DeviceRights::kInput:
      return "Control the &pointer, keys and text";
    case DeviceRights::kMedia:
      return "Start the &media programs";
    case DeviceRights::kPower:
      return "Shut down, s&uspend or hibernate the PC";
  }
  return "";
}

size_t indexOf(DeviceRights::Right right) {
  return static_cast<size_t>(std::find(std::begin(kEveryRight), std::end(kEveryRight), right) -
                             std::begin(kEveryRight));
}

}  // namespace

void TrustedDevicesWindow::addRightsSection(QBoxLayout& layout) {
  rights_ = new QGroupBox(QStringLiteral("What the chosen device may do"), this);
  auto* boxes = new QVBoxLayout(rights_);
  for (DeviceRights::Right right : kEveryRight) {
    auto* box = new QCheckBox(QString::fromUtf8(boxText(right)), rights_);
    boxes->addWidget(box);
    rightBoxes_[indexOf(right)] = box;
    // A click, not a change made by showing another row.
    connect(box, &QCheckBox::clicked, this,
            [this, right](bool checked) { setChosenRight(right, checked); });
  }
  layout.addWidget(rights_);
}

QCheckBox& TrustedDevicesWindow::rightBox(DeviceRights::Right right) {
  return *rightBoxes_[indexOf(right)];
}

void TrustedDevicesWindow::showChosenRights() {
  if (rights_ == nullptr) return;
  const QListWidgetItem* row = entries_->currentItem();
  const TrustedClient* chosen = nullptr;
  if (row != nullptr) {
    const std::string id = row->data(Qt::UserRole).toString().toStdString();
    for (const TrustedClient& entry : list_.entries())
      if (entry.id == id && !entry.malformed) chosen = &entry;
  }
  rights_->setEnabled(chosen != nullptr);
  for (DeviceRights::Right right : kEveryRight)
    rightBox(right).setChecked(chosen != nullptr && chosen->rights.has(right));
}

void TrustedDevicesWindow::setChosenRight(DeviceRights::Right right, bool granted) {
  const QListWidgetItem* row = entries_->currentItem();
  if (row == nullptr) return;
  const std::string id = row->data(Qt::UserRole).toString().toStdString();
  {
    // Read afresh: the command line or the server may have changed it since. The entry keeps
    // its other rights, and the words of another build.
    ClientList current;
    std::string error;
    const KeyFileLock hold = file_.lock();
    if (!file_.load(current, error)) {
      QMessageBox::warning(this, windowTitle(),
                           QStringLiteral("The list cannot be read: %1").arg(error.c_str()));
      return;
    }
    for (TrustedClient& entry : current.entries())
      if (entry.id == id && !entry.malformed) {
        if (granted)
          entry.rights.granted |= right;
        else
          entry.rights.granted &= ~static_cast<unsigned>(right);
      }
    if (!file_.save(current, error))
      QMessageBox::warning(this, windowTitle(),
                           QStringLiteral("The list cannot be written: %1").arg(error.c_str()));
  }
  // The rows show the rights too: read the list again and keep the same device chosen.
  reload();
  for (int i = 0; i < entries_->count(); ++i)
    if (entries_->item(i)->data(Qt::UserRole).toString().toStdString() == id)
      entries_->setCurrentRow(i);
}

}  // namespace tw
