#include "app/desktop/windows.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "app/desktop/dialog_units.h"

namespace tw {
namespace {

// A modal frame with a caption and a close box, its size fixed in dialog units.
void frame(QDialog& dialog, const char* caption, const DialogUnits& du, int width, int height) {
  dialog.setWindowTitle(QString::fromUtf8(caption));
  // CustomizeWindowHint turns off the default title bar hints, so just the ones named here are
  // asked for.
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog.setFixedSize(du.size(width, height));
  dialog.setModal(true);
}

QPushButton* okButton(QDialog& dialog, const DialogUnits& du, int x, int y, int w, int h) {
  auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
  ok->setObjectName(QStringLiteral("control1"));
  // The default button, so Enter accepts the dialog as a click on OK does.
  ok->setDefault(true);
  ok->setGeometry(du.rect(x, y, w, h));
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  return ok;
}

QLabel* staticText(QDialog& dialog, const DialogUnits& du, const QString& text, Qt::Alignment align,
                   int x, int y, int w, int h) {
  auto* label = new QLabel(text, &dialog);
  label->setAlignment(align | Qt::AlignTop);
  label->setGeometry(du.rect(x, y, w, h));
  return label;
}

}  // namespace

QIcon appIcon() {
  QIcon icon;
  // One file per size lets Qt pick a drawn image near the size wanted rather than scale a single
  // one.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/tidewhisper/icons/%1.png").arg(size), QSize(size, size));
  return icon;
}

AboutDialog::AboutDialog(QWidget* owner) : QDialog(owner) {
  DialogUnits du(font());
  frame(*this, "About Tidewhisper", du, 235, 55);
  auto* icon = new QLabel(this);
  QRect iconPlace = du.rect(11, 17, 20, 20);
  // Equal numbers of horizontal and vertical units need not give equal pixels. The shorter side
  // keeps the icon square and inside its place: a place of 35 by 33 pixels gives an icon of 33 by
  // 33.
  int side = std::min(iconPlace.width(), iconPlace.height());
  icon->setPixmap(appIcon().pixmap(QSize(side, side)));
  icon->setGeometry(iconPlace.x(), iconPlace.y(), side, side);
  staticText(*this, du, QStringLiteral("Tidewhisper Version 1.1.1"), Qt::AlignLeft, 40, 10, 119, 8);
  staticText(*this, du, QStringLiteral("Your PC's sound, in your hand"), Qt::AlignLeft, 40, 25, 119,
             8);
  okButton(*this, du, 178, 7, 50, 16);
}

StatusDialog::StatusDialog(QWidget* owner, const QString& hostText, const QString& clientText,
                           const QString& clientName)
    : QDialog(owner) {
  DialogUnits du(font());
  frame(*this, "Status", du, 184, 72);
  okButton(*this, du, 127, 51, 50, 14);
  staticText(*this, du, QStringLiteral("Host IP address:"), Qt::AlignRight, 14, 15, 61, 8);
  host_ = staticText(*this, du, hostText, Qt::AlignLeft, 82, 15, 73, 8);
  host_->setObjectName(QStringLiteral("control1004"));
  staticText(*this, du, QStringLiteral("Connect to:"), Qt::AlignRight, 21, 32, 54, 8);
  client_ = staticText(*this, du, clientText, Qt::AlignLeft, 82, 32, 68, 8);
  client_->setObjectName(QStringLiteral("control1005"));
  if (!clientName.isEmpty()) {
    // The name on a line of its own and the address below it, in the empty space above OK and
    // to the frame's right margin: the label keeps its place.
    client_->setTextFormat(Qt::PlainText);
    client_->setGeometry(du.rect(82, 32, 95, 17));
    const QString name =
        client_->fontMetrics().elidedText(clientName, Qt::ElideRight, client_->width());
    client_->setText(name + QStringLiteral("\n") + clientText);
    client_->setToolTip(clientName + QStringLiteral(" (") + clientText + QStringLiteral(")"));
  }
}

// Maps a control number to the text its label shows now; a number other than these two gives a
// null string.
QString StatusDialog::labelText(int id) const {
  if (id == kHostLabel) return host_->text();
  if (id == kClientLabel) return client_->text();
  return {};
}

QString dottedAddress(uint32_t address) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&address);
  return QStringLiteral("%1.%2.%3.%4").arg(octets[0]).arg(octets[1]).arg(octets[2]).arg(octets[3]);
}

// The row handler keeps a reference to logic, so logic must outlive the dialog.
SelIPDialog::SelIPDialog(QWidget* owner, SelIP& logic) : QDialog(owner) {
  DialogUnits du(font());
  frame(*this, SelIP::kCaption, du, 261, 88);
  // The list first: it takes the focus, as the template's order gives it.
  auto* list = new QListWidget(this);
  list->setObjectName(QStringLiteral("control%1").arg(kAdapterList));
  // A row number is handed to logic as it is, so the rows must stay in the order of logic.lines();
  // sorting would make a row stand for another adapter.
  list->setSortingEnabled(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setGeometry(du.rect(7, 7, 196, 74));
  for (const std::string& line : logic.lines()) list->addItem(QString::fromStdString(line));
  list->setCurrentRow(logic.initialSelection());
  okButton(*this, du, 204, 7, 50, 14);
  // Connected after the initial line: that is no selection change.
  connect(list, &QListWidget::currentRowChanged, this,
          [&logic](int row) { logic.onSelChange(row); });
}

void QtAdapterChooser::runModal(SelIP& logic) {
  // Centred on the main window when it is on screen; on the screen otherwise (at start-up).
  SelIPDialog dialog(owner_ != nullptr && owner_->isVisible() ? owner_ : nullptr, logic);
  // Blocks until the dialog closes. The result is not needed, because each change of row has
  // already gone to logic.
  dialog.exec();
}

}  // namespace tw
