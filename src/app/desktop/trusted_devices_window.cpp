#include "app/desktop/trusted_devices_window.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/desktop/windows.h"

namespace tw {
namespace {

constexpr const char* kWebKind = "web";  // the web door's entries: browsers

QString timeText(int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

bool knownKind(const TrustedClient& entry) {
  return !entry.malformed &&
         (entry.kind == TrustedClient::kAddressKind || entry.kind == TrustedClient::kRangeKind);
}

// What a person calls the entry, by its kind.
QString kindText(const TrustedClient& entry) {
  if (entry.malformed) return QStringLiteral("unreadable, ignored");
  if (entry.kind == TrustedClient::kAddressKind)
    return entry.uid ? QStringLiteral("user of this PC") : QStringLiteral("handheld");
  if (entry.kind == TrustedClient::kRangeKind) return QStringLiteral("network");
  if (entry.kind == kWebKind) return QStringLiteral("browser");
  return QString::fromStdString(oneLineName(entry.kind));
}

QString addressText(const TrustedClient& entry) {
  if (!knownKind(entry)) return QStringLiteral("any address");
  if (entry.kind == TrustedClient::kAddressKind && entry.where.address == ClientList::kNoAddress)
    return QStringLiteral("address not known");
  return QString::fromStdString(entry.where.text());
}

QString nameText(const TrustedClient& entry) {
  if (!entry.name.empty()) return QString::fromStdString(oneLineName(entry.name));
  if (entry.kind == TrustedClient::kRangeKind) return QStringLiteral("Every device on the network");
  return QStringLiteral("Unnamed device");
}

}  // namespace

QString TrustedDevicesWindow::rowText(const TrustedClient& entry, bool twin) {
  QString name = nameText(entry);
  if (twin && entry.added != 0) name += QStringLiteral(" (added %1)").arg(timeText(entry.added));
  const QString visit = entry.lastSeen == 0 ? QStringLiteral("never") : timeText(entry.lastSeen);
  QString row = QStringLiteral("%1  \u00b7  %2  \u00b7  %3  \u00b7  last visit %4")
                    .arg(name, kindText(entry), addressText(entry), visit);
  // A device that may do less than everything says so in its row as well.
  if (!entry.malformed && !entry.rights.everything()) {
    const std::string rights = rightsText(DeviceRights::only(entry.rights.granted));
    row += QStringLiteral("  \u00b7  may %1")
               .arg(rights.empty() ? QStringLiteral("do nothing") : QString::fromStdString(rights));
  }
  return row;
}

TrustedDevicesWindow::TrustedDevicesWindow(QWidget* owner, ClientListFile file)
    : QDialog(owner), file_(std::move(file)) {
  setWindowTitle(QStringLiteral("Trusted devices"));
  setWindowIcon(appIcon());
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(QStringLiteral("Devices that may use this PC without asking:"), this));
  entries_ = new QListWidget(this);
  entries_->setMinimumWidth(520);
  layout->addWidget(entries_);
  addRightsSection(*layout);
  auto* buttons = new QHBoxLayout();
  rename_ = new QPushButton(QStringLiteral("&Rename..."), this);
  forget_ = new QPushButton(QStringLiteral("&Forget..."), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  buttons->addWidget(rename_);
  buttons->addWidget(forget_);
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);
  // Enter closes the window; only a click (or its mnemonic) on Forget forgets, and asks first.
  rename_->setAutoDefault(false);
  forget_->setAutoDefault(false);
  close->setDefault(true);
  connect(rename_, &QPushButton::clicked, this, [this] { renameChosen(); });
  connect(forget_, &QPushButton::clicked, this, [this] { forgetChosen(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(entries_, &QListWidget::currentRowChanged, this, [this](int row) {
    forget_->setEnabled(row >= 0);
    showChosenRights();
    rename_->setEnabled(row >= 0);
  });
  reload();
}

void TrustedDevicesWindow::reload() {
  std::string error;
  if (!file_.load(list_, error)) {
    list_ = ClientList();
    QMessageBox::warning(this, windowTitle(),
                         QStringLiteral("The list cannot be read: %1").arg(error.c_str()));
  }
  entries_->clear();
  // One row per entry, built from the entry itself, which the row names by its id (never shown).
  for (const TrustedClient& entry : list_.entries()) {
    bool twin = false;
    for (const TrustedClient& other : list_.entries())
      twin = twin || (&other != &entry && nameText(other) == nameText(entry));
    auto* row = new QListWidgetItem(rowText(entry, twin), entries_);
    row->setData(Qt::UserRole, QString::fromStdString(entry.id));
  }
  forget_->setEnabled(false);
  showChosenRights();
  rename_->setEnabled(false);
}

std::string TrustedDevicesWindow::chosenId() const {
  const QListWidgetItem* row = entries_->currentItem();
  return row == nullptr ? std::string() : row->data(Qt::UserRole).toString().toStdString();
}

void TrustedDevicesWindow::renameChosen() {
  const QListWidgetItem* row = entries_->currentItem();
  if (row == nullptr) return;
  const std::string id = chosenId();
  QString current;
  for (const TrustedClient& entry : list_.entries())
    if (entry.id == id) current = QString::fromStdString(entry.name);
  bool ok = false;
  const QString name = QInputDialog::getText(
      this, QStringLiteral("Rename"), QStringLiteral("Name:"), QLineEdit::Normal, current, &ok);
  if (ok) renameChosenTo(name.trimmed().toStdString());
}

void TrustedDevicesWindow::renameChosenTo(const std::string& name) {
  const std::string id = chosenId();
  if (id.empty()) return;
  {
    ClientList current;
    std::string error;
    const KeyFileLock hold = file_.lock();
    if (!file_.load(current, error)) return;
    for (TrustedClient& entry : current.entries())
      if (entry.id == id) entry.name = oneLineName(name);
    if (!file_.save(current, error))
      QMessageBox::warning(this, windowTitle(),
                           QStringLiteral("The list cannot be written: %1").arg(error.c_str()));
  }
  reload();
  for (int row = 0; row < entries_->count(); ++row)
    if (entries_->item(row)->data(Qt::UserRole).toString().toStdString() == id)
      entries_->setCurrentRow(row);
}

void TrustedDevicesWindow::forgetChosen() {
  const QListWidgetItem* row = entries_->currentItem();
  if (row == nullptr) return;
  const std::string id = chosenId();
  QString name;
  for (const TrustedClient& entry : list_.entries())
    if (entry.id == id) name = nameText(entry);
  // Plain text: the name may be one a device chose for itself.
  QMessageBox ask(QMessageBox::Question, QStringLiteral("Forget device"),
                  QStringLiteral("Forget %1? It will have to be allowed again before it can use "
                                 "this PC.")
                      .arg(name),
                  QMessageBox::Yes | QMessageBox::No, this);
  ask.setTextFormat(Qt::PlainText);
  ask.setDefaultButton(QMessageBox::No);
  if (ask.exec() != QMessageBox::Yes) return;
  // Read afresh: the command line or the server may have changed it since.
  ClientList current;
  std::string error;
  const KeyFileLock hold = file_.lock();
  if (!file_.load(current, error)) return;
  std::erase_if(current.entries(), [&](const TrustedClient& e) { return e.id == id; });
  if (!file_.save(current, error))
    QMessageBox::warning(this, windowTitle(),
                         QStringLiteral("The list cannot be written: %1").arg(error.c_str()));
  reload();
}

}  // namespace tw
