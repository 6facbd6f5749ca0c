#include "app/desktop/main_dialog.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/desktop/dialog_units.h"
#include "platform/debug_log.h"

namespace tw {
namespace {

QString toQt(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a waiting thread and the GUI thread share while a box raised elsewhere is shown. Held by
// both, so a box shown after its thread gave up still touches live memory.
struct BoxHandOver {
  std::mutex lock;
  std::condition_variable done;
  bool shown = false;
};

}  // namespace

MainDialog::MainDialog() : QDialog(nullptr) {
  setWindowTitle(QStringLiteral("Tidewhisper"));
  // A window of its own with a taskbar entry: title bar, window menu, minimise and close; no
  // maximise, and a fixed size below.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  DialogUnits du(font());

  auto place = [&](QWidget* widget, int id, int x, int y, int w, int h) {
    widget->setGeometry(du.rect(x, y, w, h));
    if (id != 0) {
      controls_[id] = widget;
      widget->setObjectName(QStringLiteral("control%1").arg(id));
    }
    return widget;
  };
  auto label = [&](const char* text, Qt::Alignment align, int x, int y, int w, int h) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setAlignment(align | Qt::AlignTop);
    place(l, 0, x, y, w, h);
  };
  auto listBox = [&](int id, int x, int y) {
    auto* l = new QListWidget(this);
    l->setSortingEnabled(false);  // lines stay in the order they are added
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    l->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(l, id, x, y, 116, 52);
    return l;
  };

  // The group box first, so it lies beneath the controls it frames; it takes no focus, so the Tab
  // order is still the template's: Exit, Start, the two lists, the edit box, Browse, the check box.
  auto* group = new QGroupBox(QStringLiteral("Audio capture mode"), this);
  place(group, 0, 14, 9, 306, 122);

  auto* exit = new QPushButton(QStringLiteral("Exit"), this);
  exit->setDefault(true);
  place(exit, kExitButton, 324, 34, 51, 16);
  label("Audio input device", Qt::AlignHCenter, 58, 112, 67, 8);
  label("Input pin", Qt::AlignHCenter, 200, 112, 50, 8);
  auto* start = new QPushButton(QStringLiteral("Start"), this);
  place(start, kStartStopButton, 324, 13, 51, 16);
  QListWidget* devices = listBox(kDeviceList, 40, 56);
  listBox(kPinList, 166, 56);
  label("File name:", Qt::AlignRight, 11, 155, 37, 13);
  auto* edit = new QLineEdit(this);
  place(edit, kFileNameEdit, 54, 153, 227, 14);
  auto* browse = new QPushButton(QStringLiteral("Browse..."), this);
  place(browse, kBrowseButton, 291, 153, 50, 14);
  auto* record =
      new QCheckBox(QStringLiteral("Record to file (for testing the audio capture only)"), this);
  place(record, kRecordToFileCheck, 14, 135, 192, 10);
  auto* loopback = new QRadioButton(QStringLiteral("Core audio API (default)"), this);
  place(loopback, kLoopbackRadio, 28, 25, 123, 10);
  auto* device = new QRadioButton(QStringLiteral("System record device"), this);
  place(device, kDeviceRadio, 28, 41, 175, 10);
  // No tab stops on the radio buttons; a click still focuses them.
  loopback->setFocusPolicy(Qt::ClickFocus);
  device->setFocusPolicy(Qt::ClickFocus);
  modeGroup_ = new QButtonGroup(this);
  modeGroup_->setExclusive(true);
  modeGroup_->addButton(loopback);
  modeGroup_->addButton(device);
  group->lower();

  setFixedSize(du.size(391, 183));

  // Clicks only: a state set by the program is no click.
  connect(exit, &QPushButton::clicked, this, [this] { call(handlers_.exit); });
  connect(start, &QPushButton::clicked, this, [this] { call(handlers_.startStop); });
  connect(browse, &QPushButton::clicked, this, [this] { call(handlers_.browse); });
  connect(record, &QCheckBox::clicked, this, [this] { call(handlers_.recordToFile); });
  connect(loopback, &QRadioButton::clicked, this, [this] { call(handlers_.loopbackMode); });
  connect(device, &QRadioButton::clicked, this, [this] { call(handlers_.deviceMode); });
  connect(devices, &QListWidget::currentRowChanged, this,
          [this] { call(handlers_.deviceSelectionChanged); });
}

MainDialog::~MainDialog() {
  abandonMessageBoxes();
}

QWidget* MainDialog::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

QListWidget* MainDialog::list(int id) const {
  return qobject_cast<QListWidget*>(control(id));
}

void MainDialog::showCentred() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
}

void MainDialog::restore() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Minimised: hide, which takes the window off the taskbar too, once the window manager has
  // finished the state change. Only while the tray icon is on screen: without it (a desktop
  // without a notification area) the window, Status and Exit would be out of reach, and a second
  // start only says that this one runs.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
    QTimer::singleShot(0, this, [this] {
      if ((windowState() & Qt::WindowMinimized) && trayIconShown_ && trayIconShown_()) hide();
    });
}

void MainDialog::closeEvent(QCloseEvent* event) {
  // The window is ended by the front end, after the shutdown steps.
  event->ignore();
  call(handlers_.close);
}

void MainDialog::reject() {
  call(handlers_.close);
}

void MainDialog::accept() {
  // Reached only through the default button's click, which the Exit handler already has.
}

void MainDialog::contextMenuEvent(QContextMenuEvent* event) {
  if (aboutAction_ == nullptr && !handlers_.connectPhone) return;
  QMenu menu(this);
  if (handlers_.connectPhone) {
    QAction* connectPhone = menu.addAction(QStringLiteral("Connect a phone's browser..."));
    connect(connectPhone, &QAction::triggered, this, [this] { call(handlers_.connectPhone); });
  }
  if (aboutAction_ != nullptr) menu.addAction(aboutAction_);
  menu.exec(event->globalPos());
}

void MainDialog::appendAboutMenuItem(std::string_view text) {
  if (text.empty() || aboutAction_ != nullptr) return;
  aboutAction_ = new QAction(toQt(text), this);
  aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
  aboutAction_->setShortcutContext(Qt::WindowShortcut);
  addAction(aboutAction_);  // F1 works without the menu
  connect(aboutAction_, &QAction::triggered, this, [this] { call(handlers_.about); });
}

void MainDialog::setText(int id, std::string_view text) {
  QWidget* w = control(id);
  if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(toQt(text));
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(toQt(text));
}

std::string MainDialog::text(int id) const {
  QWidget* w = control(id);
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
  return {};
}

void MainDialog::setEnabled(int id, bool enabled) {
  if (QWidget* w = control(id)) w->setEnabled(enabled);
}

bool MainDialog::isEnabled(int id) const {
  QWidget* w = control(id);
  return w == nullptr || w->isEnabled();
}

void MainDialog::setChecked(int id, bool checked) {
  auto* b = qobject_cast<QAbstractButton*>(control(id));
  if (b == nullptr) return;
  // An exclusive group refuses to clear its checked button; the program may.
  bool radio = modeGroup_->buttons().contains(b);
  if (radio && !checked) modeGroup_->setExclusive(false);
  b->setChecked(checked);
  if (radio && !checked) modeGroup_->setExclusive(true);
}

bool MainDialog::isChecked(int id) const {
  auto* b = qobject_cast<QAbstractButton*>(control(id));
  return b != nullptr && b->isChecked();
}

void MainDialog::listReset(int id) {
  if (QListWidget* l = list(id)) {
    QSignalBlocker quiet(l);
    l->clear();
  }
}

void MainDialog::listAdd(int id, std::string_view line) {
  if (QListWidget* l = list(id)) {
    QSignalBlocker quiet(l);
    l->addItem(toQt(line));
  }
}

int MainDialog::listCount(int id) const {
  QListWidget* l = list(id);
  return l != nullptr ? l->count() : 0;
}

std::string MainDialog::listText(int id, int index) const {
  QListWidget* l = list(id);
  if (l == nullptr || index < 0 || index >= l->count()) return {};
  return l->item(index)->text().toStdString();
}

void MainDialog::listSetSelection(int id, int index) {
  QListWidget* l = list(id);
  if (l == nullptr) return;
  QSignalBlocker quiet(l);  // the program's choice, not the user's
  l->setCurrentRow(index >= 0 && index < l->count() ? index : -1);
}

int MainDialog::listSelection(int id) const {
  QListWidget* l = list(id);
  return l != nullptr ? l->currentRow() : -1;
}

void MainDialog::showBox(const QString& text, const QString& caption) {
  // Owned by the window while it is on screen, centred on it; on its own otherwise.
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok,
                  isVisible() ? this : nullptr);
  box.exec();
}

void MainDialog::messageBox(std::string_view text, std::string_view caption) {
  // Some texts carry their own line end; the box shows none.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string_view shownCaption = caption.empty() ? kAppName : caption;
  // Also a trace line, as the headless window writes it.
  debugOutput(std::string(shownCaption) + ": " + std::string(text));
  QString boxText = toQt(text);
  QString boxCaption = toQt(shownCaption);
  if (QThread::currentThread() == thread()) {
    showBox(boxText, boxCaption);
    return;
  }
  if (abandoned_) return;
  auto handOver = std::make_shared<BoxHandOver>();
  auto release = [handOver] {
    std::lock_guard<std::mutex> hold(handOver->lock);
    handOver->shown = true;
    handOver->done.notify_all();
  };
  // Shown without a modal run of the GUI thread: the windows and the tray stay usable while the
  // box is up, and the raising thread alone waits for it.
  QMetaObject::invokeMethod(
      this,
      [this, release, boxText, boxCaption] {
        if (abandoned_) {
          release();
          return;
        }
        auto* box = new QMessageBox(QMessageBox::NoIcon, boxCaption, boxText, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        connect(box, &QMessageBox::finished, box, release);
        connect(box, &QObject::destroyed, this, release);
        workerBoxes_.push_back(box);
        box->show();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(handOver->lock);
  while (!handOver->shown && !abandoned_)
    handOver->done.wait_for(hold, std::chrono::milliseconds(100));
}

void MainDialog::abandonMessageBoxes() {
  abandoned_ = true;
  if (QThread::currentThread() != thread()) return;
  for (const QPointer<QMessageBox>& box : workerBoxes_)
    if (box) box->close();
  workerBoxes_.clear();
}

}  // namespace tw
