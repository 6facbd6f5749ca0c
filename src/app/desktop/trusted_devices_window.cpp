#include "app/desktop/trusted_devices_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/desktop/windows.h"

namespace tw {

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
  forget_ = new QPushButton(QStringLiteral("&Forget"), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  buttons->addWidget(forget_);
  buttons->addStretch();
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(forget_, &QPushButton::clicked, this, [this] { forgetChosen(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(entries_, &QListWidget::currentRowChanged, this, [this](int row) {
    forget_->setEnabled(row >= 0);
    showChosenRights();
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
  // One row per entry, built from the entry itself, which the row names by its id.
  for (const TrustedClient& entry : list_.entries()) {
    auto* row = new QListWidgetItem(QString::fromStdString(describeClient(entry)), entries_);
    row->setData(Qt::UserRole, QString::fromStdString(entry.id));
  }
  forget_->setEnabled(false);
  showChosenRights();
}

void TrustedDevicesWindow::forgetChosen() {
  const QListWidgetItem* row = entries_->currentItem();
  if (row == nullptr) return;
  const std::string id = row->data(Qt::UserRole).toString().toStdString();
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
