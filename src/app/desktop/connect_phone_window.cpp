/*
 * Shows the dialog that switches the web door on and off, offers the pairing address as a QR code
 * and as text, and lists the paired browsers. The constructor hooks three callbacks of the door
 * and the destructor unhooks them, so the door must outlive the window. showPairing() redraws the
 * pairing part when the door is switched or a pairing is used, while renewPairing() only moves the
 * expiry of the key already shown. reload() fills the list rows and ids_ together, so that a row
 * number leads to its device id.
 */
#include "app/desktop/connect_phone_window.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <ctime>

#include "app/desktop/windows.h"
#include "web/qr_code.h"
#include "web/web_door.h"

namespace tw {
namespace {

// The pairing key lives while the window is open: it is written to last this long, and renewed
// every kRenewalMs while the window stays open.
constexpr std::time_t kWindowPairingSeconds = 600;
// A tenth of the key's 600 seconds, so a late or missed tick does not let the key run out while
// the window is open.
constexpr int kRenewalMs = 60 * 1000;
constexpr int kModulePixels = 6;
// QR readers need a light margin of four modules around the code.
constexpr int kQuietModules = 4;

// A code of 25 modules gives a side of 25 + 2 * 4 = 33, drawn at 33 * 6 = 198 pixels. Scaling by a
// whole number keeps the modules equally large. In the image, index 1 is light and 0 is dark.
QPixmap drawCode(const QrCode& code) {
  const int side = code.size + 2 * kQuietModules;
  QImage image(side, side, QImage::Format_Mono);
  image.fill(1);
  for (int y = 0; y < code.size; ++y)
    for (int x = 0; x < code.size; ++x)
      if (code.dark(x, y)) image.setPixel(x + kQuietModules, y + kQuietModules, 0);
  return QPixmap::fromImage(image.scaled(side * kModulePixels, side * kModulePixels));
}

QString seen(std::time_t when) {
  // Zero stands for a time that never came, and would otherwise be shown as a date in 1970.
  if (when == 0) return QStringLiteral("never");
  return QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

ConnectPhoneWindow::ConnectPhoneWindow(QWidget* owner, WebDoor& door)
    : QDialog(owner), door_(door) {
  setWindowTitle(QStringLiteral("Connect a phone's browser"));
  setWindowIcon(appIcon());
  auto* layout = new QVBoxLayout(this);
  switch_ = new QCheckBox(
      QStringLiteral("&Let phones connect through their browser (port %1)").arg(door_.port()),
      this);
  layout->addWidget(switch_);
  // Shown only while the door is open: with the door off there is nothing to scan.
  scanHint_ = new QLabel(
      QStringLiteral("Scan the code with a phone on the same network, or open the address:"), this);
  layout->addWidget(scanHint_);
  code_ = new QLabel(this);
  code_->setAlignment(Qt::AlignCenter);
  code_->setMinimumSize(300, 300);
  layout->addWidget(code_);
  address_ = new QLabel(this);
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address_->setAlignment(Qt::AlignCenter);
  layout->addWidget(address_);
  pairingCode_ = new QLabel(this);
  pairingCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  pairingCode_->setAlignment(Qt::AlignCenter);
  layout->addWidget(pairingCode_);
  layout->addWidget(new QLabel(QStringLiteral("Paired browsers:"), this));
  devices_ = new QListWidget(this);
  devices_->setMinimumHeight(90);
  layout->addWidget(devices_);
  auto* buttons = new QHBoxLayout();
  forget_ = new QPushButton(QStringLiteral("&Forget"), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  buttons->addWidget(forget_);
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);

  // Set before toggled is connected, so that showing the present state does not run setDoorOpen().
  switch_->setChecked(door_.isOpen());
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) { setDoorOpen(on); });
  connect(forget_, &QPushButton::clicked, this, [this] { forgetChosen(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(devices_, &QListWidget::currentRowChanged, this,
          [this](int row) { forget_->setEnabled(row >= 0); });
  // These callbacks capture this window, which is why the destructor has to clear them.
  door_.devicesChanged = [this] { reload(); };
  door_.pairingUsed = [this] { showPairing(); };
  // Not a new key: that would give whoever typed the wrong codes five more tries. Only the
  // person at the PC makes one, by opening the window again.
  door_.pairingCodeSpent = [this] {
    pairingCode_->setText(
        QStringLiteral("Pairing code: too many wrong tries. Close and open this "
                       "window for a new code, or scan the code above."));
  };
  connect(&renewal_, &QTimer::timeout, this, [this] { renewPairing(); });
  renewal_.start(kRenewalMs);
  showPairing();
  reload();
}

ConnectPhoneWindow::~ConnectPhoneWindow() {
  door_.devicesChanged = nullptr;
  door_.pairingUsed = nullptr;
  door_.pairingCodeSpent = nullptr;
  // The pairing must not outlast the window that shows its key.
  door_.endPairing();
}

void ConnectPhoneWindow::setDoorOpen(bool open) {
  const bool done = door_.setOpen(open);
  // What is remembered is the outcome: a door that failed to open is stored as off.
  door_.store().setDoorEnabled(open && done);
  if (open && !done) {
    // Without the blocker, unticking the box would emit toggled and run setDoorOpen() a second
    // time.
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(false);
  }
  showPairing();
}

void ConnectPhoneWindow::showPairing() {
  // Cleared first, so that neither early return below leaves an old code on display.
  pairingCode_->clear();
  scanHint_->setVisible(door_.isOpen());
  if (!door_.isOpen()) {
    door_.endPairing();
    code_->setPixmap(QPixmap());
    code_->setText(QStringLiteral("The web door is off."));
    address_->clear();
    return;
  }
  const std::string address = door_.pairingAddress(std::time(nullptr) + kWindowPairingSeconds);
  // An empty address means there is no key to offer. The door's plain address is still shown,
  // without a QR code or a typed code.
  if (address.empty()) {
    code_->setText(QStringLiteral("No pairing key could be made."));
    address_->setText(QString::fromStdString(door_.address()));
    return;
  }
  code_->setPixmap(drawCode(makeQrCode(address)));
  address_->setText(QString::fromStdString(address));
  pairingCode_->setText(QStringLiteral("Pairing code: ") +
                        QString::fromStdString(door_.pairingCode()));
}

// The timer also ticks while the door is off or no key exists; then there is nothing to renew, and
// no key is made here.
void ConnectPhoneWindow::renewPairing() {
  if (!door_.isOpen()) return;
  auto current = door_.store().pairingKey();
  if (!current) return;
  // Only the expiry changes. The key stays the same, so the QR code on the screen goes on working.
  current->expires = std::time(nullptr) + kWindowPairingSeconds;
  door_.store().setPairingKey(*current);
}

void ConnectPhoneWindow::reload() {
  devices_->clear();
  ids_.clear();
  for (const WebDevice& device : door_.store().devices()) {
    devices_->addItem(
        QStringLiteral("%1  (added %2, last seen %3)")
            .arg(QString::fromStdString(device.name), seen(device.added), seen(device.lastSeen)));
    ids_.push_back(device.id);
  }
  // Refilling the list drops the user's choice, so Forget stays off until a row is chosen again.
  forget_->setEnabled(false);
}

void ConnectPhoneWindow::forgetChosen() {
  const int row = devices_->currentRow();
  // currentRow() is -1 when no row is chosen.
  if (row < 0 || static_cast<size_t>(row) >= ids_.size()) return;
  if (!door_.forget(ids_[static_cast<size_t>(row)]))
    QMessageBox::warning(this, windowTitle(),
                         QStringLiteral("The device could not be forgotten: the list of trusted "
                                        "devices cannot be changed."));
  // Runs after a failure as well, so that the rows show what the store holds now.
  reload();
}

}  // namespace tw
