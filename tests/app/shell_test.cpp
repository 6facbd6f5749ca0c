// The main window's control states and handlers, through the dialog interface: on the in-memory
// window of the headless program and on the real Qt widgets (offscreen platform). Then what only
// the widgets have: layout, Tab order, frame, Enter, Browse and message boxes from other threads.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/desktop/consent_window.h"
#include "app/desktop/desktop_front_end.h"
#include "app/desktop/trusted_devices_window.h"
#include "app/desktop/windows.h"
#include "app/main_window.h"
#include "platform/clipboard.h"
#include "platform/headless/headless_dialog.h"
#include "platform/headless/headless_loop.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

std::string tempFolder() {
  std::string pattern = "/tmp/tw-shell-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A main window whose start-up sequence never runs: the tests set the state that step 6 and
// capture would leave, then act as the user and capture control do.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual Dialog& dialog() = 0;
  virtual MainWindow& window() = 0;
  // A click on the radio button or check box, as the user makes it: the control changes, then
  // the window's handler runs.
  virtual void click(int id) = 0;
  ServerState state;
  InstanceGuard guard{"tw-shell-test", tempFolder()};
};

class HeadlessRig : public Rig {
 public:
  HeadlessRig() : window_(state, dialog_, loop_, guard, AppOptions{}, clipboard_) {}
  Dialog& dialog() override { return dialog_; }
  MainWindow& window() override { return window_; }
  void click(int id) override {
    if (id == kRecordToFileCheck) {
      dialog_.setChecked(id, !dialog_.isChecked(id));
      window_.onRecordToFile();
    } else {
      dialog_.setChecked(kLoopbackRadio, id == kLoopbackRadio);
      dialog_.setChecked(kDeviceRadio, id == kDeviceRadio);
      id == kLoopbackRadio ? window_.onLoopbackMode() : window_.onDeviceMode();
    }
  }

 private:
  HeadlessDialog dialog_;
  HeadlessLoop loop_;
  NoClipboard clipboard_;
  MainWindow window_;
};

class QtRig : public Rig {
 public:
  QtRig() : shell_(state, guard, AppOptions{}) {}
  Dialog& dialog() override { return shell_.dialog(); }
  MainWindow& window() override { return shell_.window(); }
  void click(int id) override {
    QWidget* w = shell_.dialog().control(id);
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, w->height() / 2));
  }
  DesktopShell& shell() { return shell_; }

 private:
  DesktopShell shell_;
};

// What showCaptureState leaves, for one row of the table.
struct Expected {
  const char* startStop;
  bool lists, loopbackRadio, deviceRadio, fileControls;
};

void expectControls(Dialog& d, const Expected& e, const std::string& row) {
  SCOPED_TRACE(row);
  EXPECT_EQ(d.text(kStartStopButton), e.startStop);
  EXPECT_EQ(d.isEnabled(kDeviceList), e.lists);
  EXPECT_EQ(d.isEnabled(kPinList), e.lists);
  EXPECT_EQ(d.isEnabled(kLoopbackRadio), e.loopbackRadio);
  EXPECT_EQ(d.isEnabled(kDeviceRadio), e.deviceRadio);
  for (int id : {kRecordToFileCheck, kFileNameEdit, kBrowseButton})
    EXPECT_EQ(d.isEnabled(id), e.fileControls) << id;
  EXPECT_TRUE(d.isEnabled(kExitButton)) << "Exit is never disabled";
  EXPECT_TRUE(d.isEnabled(kStartStopButton)) << "Start/Stop is never disabled";
}

using RigMaker = std::function<std::unique_ptr<Rig>()>;

class ControlStates : public ::testing::TestWithParam<RigMaker> {
 protected:
  void SetUp() override { rig = GetParam()(); }
  std::unique_ptr<Rig> rig;
};

TEST_P(ControlStates, ShowCaptureStateFollowsTheTable) {
  struct Row {
    const char* name;
    bool running;
    int loopbackAvailable, useLoopback;
    Expected expected;
  };
  const Row rows[] = {
      {"running, loopback", true, 1, 1, {"Stop", false, false, false, false}},
      {"running, device", true, 0, 0, {"Stop", false, false, false, false}},
      {"stopped, loopback available and chosen", false, 1, 1, {"Start", false, true, true, true}},
      {"stopped, loopback available, not chosen", false, 1, 0, {"Start", true, true, true, true}},
      {"stopped, no audio server to loop back", false, 0, 0, {"Start", true, false, true, true}},
  };
  for (const Row& row : rows) {
    rig->state.loopbackAvailable = row.loopbackAvailable;
    rig->state.useLoopback = row.useLoopback;
    rig->window().showCaptureState(row.running);
    expectControls(rig->dialog(), row.expected, row.name);
    // Running, then stopped again: the stopped row comes back exactly.
    if (!row.running) {
      rig->window().showCaptureState(true);
      rig->window().showCaptureState(false);
      expectControls(rig->dialog(), row.expected, std::string(row.name) + " after a run");
    }
  }
}

TEST_P(ControlStates, ModeButtonsSwitchTheListsWithoutStartingCapture) {
  Dialog& d = rig->dialog();
  rig->state.loopbackAvailable = 1;
  d.setChecked(kLoopbackRadio, true);
  rig->state.useLoopback = 1;
  rig->window().showCaptureState(false);
  ASSERT_FALSE(d.isEnabled(kDeviceList));

  for (int round = 0; round < 2; ++round) {
    rig->click(kDeviceRadio);
    EXPECT_EQ(rig->state.useLoopback.load(), 0u);
    EXPECT_TRUE(d.isEnabled(kDeviceList));
    EXPECT_TRUE(d.isEnabled(kPinList));
    EXPECT_FALSE(d.isChecked(kLoopbackRadio)) << "one group: selecting one clears the other";
    rig->click(kLoopbackRadio);
    EXPECT_EQ(rig->state.useLoopback.load(), 1u);
    EXPECT_FALSE(d.isEnabled(kDeviceList));
    EXPECT_FALSE(d.isEnabled(kPinList));
    EXPECT_FALSE(d.isChecked(kDeviceRadio));
  }
  EXPECT_EQ(d.text(kStartStopButton), "Start");
  EXPECT_EQ(rig->state.captureRunning.load(), 0u) << "a mode change starts nothing";

  // The check box sets recordToFile from its state after the click.
  rig->click(kRecordToFileCheck);
  EXPECT_EQ(rig->state.recordToFile.load(), 1u);
  rig->click(kRecordToFileCheck);
  EXPECT_EQ(rig->state.recordToFile.load(), 0u);
}

TEST_P(ControlStates, WithoutLoopbackTheDeviceButtonKeepsTheListsOn) {
  Dialog& d = rig->dialog();
  rig->state.loopbackAvailable = 0;
  d.setEnabled(kLoopbackRadio, false);
  rig->window().showCaptureState(false);
  rig->click(kDeviceRadio);
  EXPECT_EQ(rig->state.useLoopback.load(), 0u);
  EXPECT_TRUE(d.isEnabled(kDeviceList));
  EXPECT_FALSE(d.isEnabled(kLoopbackRadio));
  rig->window().showCaptureState(true);
  rig->window().showCaptureState(false);
  EXPECT_FALSE(d.isEnabled(kLoopbackRadio)) << "stays disabled in every state";
}

TEST_P(ControlStates, ListsKeepTheOrderLinesAreAddedIn) {
  Dialog& d = rig->dialog();
  for (const char* line : {"Zeta", "alpha", "Mu"}) d.listAdd(kPinList, line);
  ASSERT_EQ(d.listCount(kPinList), 3);
  EXPECT_EQ(d.listText(kPinList, 0), "Zeta");
  EXPECT_EQ(d.listText(kPinList, 1), "alpha");
  EXPECT_EQ(d.listText(kPinList, 2), "Mu");
  d.listSetSelection(kPinList, 2);
  EXPECT_EQ(d.listSelection(kPinList), 2);
  d.listReset(kPinList);
  EXPECT_EQ(d.listCount(kPinList), 0);
  EXPECT_EQ(d.listSelection(kPinList), -1);
}

INSTANTIATE_TEST_SUITE_P(Windows, ControlStates,
                         ::testing::Values(RigMaker([] { return std::make_unique<HeadlessRig>(); }),
                                           RigMaker([] { return std::make_unique<QtRig>(); })),
                         [](const ::testing::TestParamInfo<RigMaker>& param) {
                           return param.index == 0 ? "Headless" : "Qt";
                         });

// A visible message box among the top-level windows, or null.
QMessageBox* openMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  return nullptr;
}

// Runs `check` on the next modal window (or message box) once it is up; `check` closes it.
void onNextModal(std::function<void(QWidget*)> check) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, check] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) modal = openMessageBox();
    if (modal == nullptr || !modal->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    check(modal);
  });
  poll->start(20);
}

// Runs the event loop until the work queued on it so far (zero timers included) has run: a
// posted call runs after every one posted before it.
void runQueuedWork() {
  bool ran = false;
  QTimer::singleShot(0, QCoreApplication::instance(), [&] { ran = true; });
  (void)QTest::qWaitFor([&] { return ran; }, 5000);
}

class QtWindow : public ::testing::Test {
 protected:
  QtRig rig;
  MainDialog& dialog() { return rig.shell().dialog(); }
};

TEST_F(QtWindow, TemplateLayoutFrameAndTabOrder) {
  MainDialog& d = dialog();
  EXPECT_EQ(d.windowTitle(), "Tidewhisper");
  EXPECT_EQ(d.minimumSize(), d.maximumSize()) << "fixed size";
  EXPECT_FALSE(d.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(d.windowFlags() & Qt::WindowMinimizeButtonHint);
  // 391 x 183 dialog units, and the units follow the font: wider than tall per unit, as the
  // template's 4:8 base makes them.
  EXPECT_GT(d.width(), 391);
  EXPECT_GT(d.height(), 183);
  EXPECT_GT(d.width() * 183, d.height() * 391);

  auto* exit = qobject_cast<QPushButton*>(d.control(kExitButton));
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(exit->isDefault());
  EXPECT_EQ(exit->text(), "Exit");
  EXPECT_EQ(qobject_cast<QAbstractButton*>(d.control(kBrowseButton))->text(), "Browse...");
  EXPECT_EQ(qobject_cast<QAbstractButton*>(d.control(kRecordToFileCheck))->text(),
            "Record to file (for testing the audio capture only)");
  EXPECT_EQ(qobject_cast<QAbstractButton*>(d.control(kLoopbackRadio))->text(),
            "Core audio API (default)");
  EXPECT_EQ(qobject_cast<QAbstractButton*>(d.control(kDeviceRadio))->text(),
            "System record device");
  EXPECT_FALSE(d.isChecked(kLoopbackRadio));
  EXPECT_FALSE(d.isChecked(kDeviceRadio)) << "neither radio button is selected at creation";
  EXPECT_FALSE(d.isChecked(kRecordToFileCheck));
  for (int id : {kDeviceList, kPinList})
    EXPECT_FALSE(qobject_cast<QListWidget*>(d.control(id))->isSortingEnabled());

  // Tab from Exit visits the template's tab stops in order and comes back to Exit; the radio
  // buttons have none.
  const int order[] = {kExitButton,   kStartStopButton, kDeviceList,        kPinList,
                       kFileNameEdit, kBrowseButton,    kRecordToFileCheck, kExitButton};
  d.show();
  QApplication::setActiveWindow(&d);
  exit->setFocus(Qt::TabFocusReason);
  for (size_t i = 1; i < std::size(order); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), d.control(order[i])) << "tab stop " << i;
  }
  d.hide();
}

TEST_F(QtWindow, EnterExitsFromTheListsTheEditAndTheCheckBox) {
  for (int id : {kDeviceList, kFileNameEdit, kRecordToFileCheck}) {
    QtRig fresh;
    MainDialog& d = fresh.shell().dialog();
    d.show();
    QApplication::setActiveWindow(&d);
    d.control(id)->setFocus();
    QTest::keyClick(d.control(id), Qt::Key_Return);
    EXPECT_EQ(fresh.window().result(), MainWindow::RunResult::kOk) << id;
    d.hide();
  }
  // Escape and the close box close with cancel, the window stays until the front end ends it.
  QtRig fresh;
  MainDialog& d = fresh.shell().dialog();
  d.show();
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_EQ(fresh.window().result(), MainWindow::RunResult::kCancel);
  EXPECT_TRUE(d.isVisible());
  d.hide();
}

TEST_F(QtWindow, BrowseTakesASaveDialogsPathAndTheWavRule) {
  MainDialog& d = dialog();
  struct Case {
    std::string chosen, shown;
  };
  const Case cases[] = {{"/tmp/rec/test", "/tmp/rec/test.wav"},
                        {"/tmp/rec/TEST.WAV", "/tmp/rec/TEST.WAV"},
                        {"/tmp/rec/a.Wav", "/tmp/rec/a.Wav"},
                        {"/tmp/w", "/tmp/w.wav"}};
  for (const Case& c : cases) {
    rig.shell().chooseFile = [&c] { return std::optional<std::string>(c.chosen); };
    QTest::mouseClick(d.control(kBrowseButton), Qt::LeftButton);
    EXPECT_EQ(d.text(kFileNameEdit), c.shown);
    EXPECT_STREQ(rig.state.wavPath.data(), c.shown.c_str());
  }
  // Cancelled: nothing changes.
  rig.shell().chooseFile = [] { return std::optional<std::string>(); };
  QTest::mouseClick(d.control(kBrowseButton), Qt::LeftButton);
  EXPECT_EQ(d.text(kFileNameEdit), "/tmp/w.wav");

  // The real file dialog: a save dialog for WAV files; its path goes through the same rule.
  QtRig real;
  std::string folder = tempFolder();
  bool sawSaveDialog = false;
  onNextModal([&](QWidget* modal) {
    auto* files = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(files, nullptr);
    sawSaveDialog = files->acceptMode() == QFileDialog::AcceptSave;
    EXPECT_TRUE(files->nameFilters().first().contains("*.wav"));
    // A name chosen before the dialog's view of the folder has loaded (its file system model
    // fills on a thread of its own) can be cleared from the name field when the folder arrives:
    // name the file again in that field and accept until the dialog closes. The timer is the
    // dialog's own and ends with it.
    const QString chosen = QString::fromStdString(folder + "/take1");
    files->selectFile(chosen);
    auto* again = new QTimer(files);
    QObject::connect(again, &QTimer::timeout, files, [files] {
      if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        if (name->text().isEmpty()) name->setText(QStringLiteral("take1"));
      QMetaObject::invokeMethod(files, "accept");
    });
    again->start(100);
    QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
  });
  QTest::mouseClick(real.shell().dialog().control(kBrowseButton), Qt::LeftButton);
  EXPECT_TRUE(sawSaveDialog);
  EXPECT_EQ(real.shell().dialog().text(kFileNameEdit), folder + "/take1.wav");
}

// Minimising hides the window only while the tray icon is on screen to bring it back; the real
// tray, with and without a tray host, is met on Xvfb by the desktop end-to-end tests.
TEST_F(QtWindow, MinimisingHidesOnlyWhileTheTrayIconIsShownAndRestoreShowsIt) {
  MainDialog& d = dialog();
  EXPECT_FALSE(rig.shell().tray().shown()) << "the offscreen platform has no tray";
  d.showCentred();
  QRect before = d.geometry();

  // No tray icon: minimised as any window, not hidden (once the window's own answer to the
  // change, which would hide it, has run).
  d.setWindowState(Qt::WindowMinimized);
  runQueuedWork();
  EXPECT_TRUE(d.isVisible());
  EXPECT_TRUE(d.windowState() & Qt::WindowMinimized);
  d.restore();

  // The tray icon on screen: hidden, and only Restore shows it again.
  bool trayShown = true;
  d.setTrayIconShown([&] { return trayShown; });
  d.setWindowState(Qt::WindowMinimized);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !d.isVisible(); }, 2000));
  runQueuedWork();
  EXPECT_FALSE(d.isVisible());
  d.restore();
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(d.windowState() & Qt::WindowMinimized);
  EXPECT_EQ(d.geometry().size(), before.size());
  d.setTrayIconShown([this] { return rig.shell().tray().shown(); });
  d.hide();
}

TEST_F(QtWindow, AboutBoxFromTheWindowsMenuAndF1) {
  MainDialog& d = dialog();
  d.appendAboutMenuItem("&About Tidewhisper...");
  d.show();
  QApplication::setActiveWindow(&d);
  QString version, caption;
  onNextModal([&](QWidget* modal) {
    caption = modal->windowTitle();
    for (auto* label : modal->findChildren<QLabel*>())
      if (label->text().startsWith("Tidewhisper")) version = label->text();
    QTest::keyClick(modal, Qt::Key_Return);  // OK is its default button
  });
  QTest::keyClick(&d, Qt::Key_F1);
  EXPECT_EQ(caption, "About Tidewhisper");
  EXPECT_EQ(version, "Tidewhisper Version 1.1.1");
  EXPECT_FALSE(rig.window().result()) << "closing the About box returns to the window";
  d.hide();
}

TEST_F(QtWindow, StatusShowsTheAddressesAsASnapshot) {
  rig.state.localAddress = 0x1401A8C0;  // 192.168.1.20
  QString host, client;
  auto readStatus = [&](QWidget* modal) {
    auto* status = dynamic_cast<StatusDialog*>(modal);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->windowTitle(), "Status");
    host = status->labelText(StatusDialog::kHostLabel);
    client = status->labelText(StatusDialog::kClientLabel);
    // A client that connects meanwhile does not change what the open window shows: drawn afresh
    // after the change (as the window draws itself whenever it is shown), once the work queued
    // meanwhile has run, it is the same picture with the same text.
    const QImage before = status->grab().toImage();
    rig.state.clientAddress = 0x2101A8C0;
    runQueuedWork();
    EXPECT_EQ(status->grab().toImage(), before);
    EXPECT_EQ(status->labelText(StatusDialog::kClientLabel), "Waiting...");
    status->reject();
  };
  onNextModal(readStatus);
  rig.shell().showStatus();
  EXPECT_EQ(host, "192.168.1.20");
  EXPECT_EQ(client, "Waiting...");
  onNextModal([&](QWidget* modal) {
    client = dynamic_cast<StatusDialog*>(modal)->labelText(StatusDialog::kClientLabel);
    modal->close();
  });
  rig.shell().showStatus();
  EXPECT_EQ(client, "192.168.1.33");
}

// A box raised on another thread is shown by the GUI thread; only the raising thread waits, and
// the GUI thread goes on with its work meanwhile.
TEST_F(QtWindow, MessageBoxFromAWorkerThreadWaitsOnlyThatThread) {
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    dialog().messageBox("Binding socket failed. Error: 98", "Error");
    returned = true;
  });
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  QString text, caption;
  bool guiThread = false;
  int ticksWhileShown = 0;
  onNextModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    guiThread = QThread::currentThread() == QApplication::instance()->thread();
    text = box->text();
    caption = box->windowTitle();
    int start = ticks;
    (void)QTest::qWaitFor([&] { return ticks > start; }, 5000);
    ticksWhileShown = ticks - start;
    EXPECT_FALSE(returned) << "the raising thread waits until the box is dismissed";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the windows stay usable meanwhile";
    box->accept();
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 5000));
  worker.join();
  EXPECT_TRUE(guiThread);
  EXPECT_EQ(text, "Binding socket failed. Error: 98");
  EXPECT_EQ(caption, "Error");
  EXPECT_GT(ticksWhileShown, 0) << "the GUI thread kept running its timers";
}

TEST_F(QtWindow, SelIPListsAdaptersInTableOrderAndKeepsTheLastChoice) {
  // Two wired adapters, listed by the host in this order.
  std::string sysfs = tempFolder();
  for (const char* name : {"wired-b", "wired-a"}) {
    std::string folder = sysfs + "/" + name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    FILE* type = std::fopen((folder + "/type").c_str(), "w");
    ASSERT_NE(type, nullptr);
    std::fputs("1\n", type);
    std::fclose(type);
  }
  AdapterTable table(sysfs, sysfs + "/none", [](std::vector<HostInterface>& out) {
    out = {{"wired-b", 1, 0x0200000A}, {"wired-a", 2, 0x0900000A}};
    return true;
  });
  table.build();
  ASSERT_EQ(table.count(), 2);
  SelIP logic(table, rig.state);
  QStringList lines;
  onNextModal([&](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Select network adapter");
    auto* list = modal->findChild<QListWidget*>("control1003");
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
    EXPECT_EQ(list->currentRow(), 0);
    list->setCurrentRow(1);
    QTest::keyClick(modal, Qt::Key_Escape);  // no Cancel: Escape keeps the choice
  });
  QtAdapterChooser chooser(nullptr);
  chooser.runModal(logic);
  EXPECT_EQ(lines, QStringList({"wired-b (IP: 10.0.0.2)", "wired-a (IP: 10.0.0.9)"}));
  EXPECT_EQ(rig.state.selectedAdapter.load(), 1);
}

// The front end is chosen from the environment before any application object exists; a choice
// that makes Qt connect where nothing answers aborts the process.
TEST(FrontEndChoice, PlatformFromWhatIsNamedAndWhatAnswers) {
  struct Row {
    const char* what;
    DisplayProbe probe;
    bool qt;
    const char* platform;  // set afterwards; "": left as it is
  };
  const Row rows[] = {
      {"nothing named", {}, false, ""},
      {"X answers", {":0", "", "", true}, true, "xcb"},
      {"a stale DISPLAY", {":987", "", "", false}, false, ""},
      {"XWayland beside Wayland", {":0", "wayland-0", "", true, true, true}, true, "xcb"},
      {"Wayland alone", {"", "wayland-0", "", false, true, true}, true, "wayland"},
      {"Wayland alone, no Qt Wayland platform",
       {"", "wayland-0", "", false, true, false},
       false,
       ""},
      {"Wayland socket gone", {"", "wayland-0", "", false, false, true}, false, ""},
      {"stale DISPLAY, Wayland answers",
       {":987", "wayland-0", "", false, true, true},
       true,
       "wayland"},
      {"the user's wayland stands", {":0", "wayland-0", "wayland", true, true, true}, true, ""},
      {"the user's wayland, none there", {":0", "", "wayland", true}, false, ""},
      {"the user's xcb with X gone", {":987", "wayland-0", "xcb", false, true, true}, false, ""},
      {"the user's offscreen needs no display", {"", "", "offscreen"}, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FrontEndChoice choice = chooseFrontEnd(row.probe);
    EXPECT_EQ(choice.qt, row.qt);
    EXPECT_EQ(choice.platform, row.platform);
    EXPECT_EQ(choice.reason.empty(), row.qt) << choice.reason;
  }
}

// The probe connects: a named display or socket that nothing serves does not count.
TEST(FrontEndChoice, ProbeConnectsToTheNamedDisplays) {
  auto keep = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  };
  auto display = keep("DISPLAY"), wayland = keep("WAYLAND_DISPLAY"),
       runtime = keep("XDG_RUNTIME_DIR");
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  std::string socketPath = folder.path().toStdString() + "/wayland-test";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  setenv("DISPLAY", ":987", 1);  // nothing serves it in a test's namespace
  setenv("XDG_RUNTIME_DIR", folder.path().toUtf8().constData(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  DisplayProbe probe = probeDisplays();
  EXPECT_FALSE(probe.xAnswers);
  EXPECT_TRUE(probe.waylandAnswers) << "a name relative to the runtime folder";
  setenv("WAYLAND_DISPLAY", socketPath.c_str(), 1);
  EXPECT_TRUE(probeDisplays().waylandAnswers) << "an absolute path";
  ::close(listener);
  ::unlink(socketPath.c_str());
  EXPECT_FALSE(probeDisplays().waylandAnswers) << "the socket is gone";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("WAYLAND_DISPLAY", "wayland-test", 1);
  EXPECT_FALSE(probeDisplays().waylandAnswers) << "a relative name without a runtime folder";

  restore("DISPLAY", display);
  restore("WAYLAND_DISPLAY", wayland);
  restore("XDG_RUNTIME_DIR", runtime);
}

// Each row of "Trusted devices" is one entry, whatever its name holds, and Forget (answered Yes)
// takes off the entry of the row chosen.
TEST(TrustedDevices, EachRowIsOneEntryAndForgetTakesThatOne) {
  QTemporaryDir folder;
  ClientListFile file(folder.path().toStdString() + "/clients");
  ClientList list;
  list.trust(*AddressRange::parse("192.168.1.20"), "", 1000);
  list.entries().back().name = "Phone\nLaptop";  // as a file edited by hand may hold it
  list.trust(*AddressRange::parse("192.168.1.30"), "Tablet", 1000);
  std::string error;
  ASSERT_TRUE(file.save(list, error)) << error;
  TrustedDevicesWindow window(nullptr, file);
  ASSERT_EQ(window.entries().count(), 2);
  int tablet = -1;
  for (int row = 0; row < window.entries().count(); ++row)
    if (window.entries().item(row)->text().contains("Tablet")) tablet = row;
  ASSERT_GE(tablet, 0) << window.entries().item(1)->text().toStdString();
  EXPECT_TRUE(window.entries().item(tablet)->text().contains("192.168.1.30"));
  window.entries().setCurrentRow(tablet);
  onNextModal([](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Yes)->click();
  });
  window.forgetChosen();
  ClientList after;
  ASSERT_TRUE(file.load(after, error));
  ASSERT_EQ(after.entries().size(), 1u);
  EXPECT_EQ(after.entries()[0].where.text(), "192.168.1.20");
  EXPECT_EQ(window.entries().count(), 1);
}

// The chosen device's rights stand in four check boxes; a click writes that one right to its
// entry (keeping the others and a later build's words), and the row shows what it may do.
TEST(TrustedDevices, TheChosenDevicesRightsAreShownAndChangedInTheList) {
  QTemporaryDir folder;
  ClientListFile file(folder.path().toStdString() + "/clients");
  ClientList list;
  list.trust(*AddressRange::parse("192.168.1.20"), "Phone", 1000);
  list.trust(*AddressRange::parse("192.168.1.30"), "Speaker", 1000).rights =
      rightsFromText("listen,camera");
  std::string error;
  ASSERT_TRUE(file.save(list, error)) << error;
  TrustedDevicesWindow window(nullptr, file);
  window.show();
  for (DeviceRights::Right right : kEveryRight)
    EXPECT_FALSE(window.rightBox(right).isEnabled()) << "no device chosen";

  const struct {
    int row;
    std::vector<bool> shown;  // listen, input, media, power
  } rows[] = {{0, {true, true, true, true}}, {1, {true, false, false, false}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    window.entries().setCurrentRow(r.row);
    for (size_t i = 0; i < std::size(kEveryRight); ++i) {
      EXPECT_TRUE(window.rightBox(kEveryRight[i]).isEnabled());
      EXPECT_EQ(window.rightBox(kEveryRight[i]).isChecked(), r.shown[i]) << i;
    }
  }

  // The speaker is given the media programs, the phone loses its power and input.
  window.entries().setCurrentRow(1);
  QTest::mouseClick(&window.rightBox(DeviceRights::kMedia), Qt::LeftButton, {},
                    QPoint(8, window.rightBox(DeviceRights::kMedia).height() / 2));
  window.entries().setCurrentRow(0);
  window.rightBox(DeviceRights::kPower).click();
  window.rightBox(DeviceRights::kInput).click();

  ClientList after;
  ASSERT_TRUE(file.load(after, error)) << error;
  ASSERT_EQ(after.entries().size(), 2u);
  EXPECT_EQ(after.entries()[0].rights.granted, DeviceRights::kListen | DeviceRights::kMedia);
  EXPECT_EQ(after.entries()[1].rights.granted, DeviceRights::kListen | DeviceRights::kMedia);
  EXPECT_EQ(after.entries()[1].rights.unknown, std::vector<std::string>{"camera"});
  EXPECT_EQ(window.entries().currentRow(), 0) << "the same device stays chosen";
  EXPECT_FALSE(window.rightBox(DeviceRights::kPower).isChecked());
  EXPECT_TRUE(window.entries().item(0)->text().contains("may listen,media"))
      << window.entries().item(0)->text().toStdString();

  // Ticked again, every right: the entry is as one made before devices had rights.
  window.rightBox(DeviceRights::kPower).click();
  window.rightBox(DeviceRights::kInput).click();
  ASSERT_TRUE(file.load(after, error)) << error;
  EXPECT_TRUE(after.entries()[0].rights.everything());
  EXPECT_FALSE(window.entries().item(0)->text().contains("may"));
}

QString minuteText(int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The list as people tell its entries apart: a name, a kind, an address, the last visit; two
// browsers of one name by when they were added; never an entry's id.
class TrustedDevicesRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientList list;
    list.trust(*AddressRange::parse("192.168.1.20"), "Kitchen tablet", 1700000000);
    list.entries().back().lastSeen = 1700003600;
    list.trust(*AddressRange::parse("192.168.1.21"), "", 1700000000);
    list.trust(*AddressRange::parse("10.0.0.0/8"), "", 1700000000);
    list.trust(*AddressRange::parse("127.0.0.1"), "alice", 1700000000, "", 4242);
    for (int64_t added : {1700000000, 1700090000}) {
      TrustedClient browser;
      browser.id = "web-" + std::to_string(added);
      browser.kind = "web";
      browser.name = "iPhone";
      browser.added = added;
      browser.extra.emplace_back("key", "00");
      list.entries().push_back(browser);
    }
    std::string error;
    ASSERT_TRUE(file.save(list, error)) << error;
  }
  std::vector<std::string> rows(TrustedDevicesWindow& window) {
    std::vector<std::string> out;
    for (int row = 0; row < window.entries().count(); ++row)
      out.push_back(window.entries().item(row)->text().toStdString());
    return out;
  }
  std::string nameOf(const std::string& id) {
    ClientList list;
    std::string error;
    EXPECT_TRUE(file.load(list, error)) << error;
    for (const TrustedClient& entry : list.entries())
      if (entry.id == id) return entry.name;
    return "(gone)";
  }

  QTemporaryDir folder;
  ClientListFile file{folder.path().toStdString() + "/clients"};
};

TEST_F(TrustedDevicesRows, NameKindAddressAndLastVisit) {
  TrustedDevicesWindow window(nullptr, file);
  const std::string dot = "  \u00b7  ";
  const std::string never = "last visit never";
  const std::string first = minuteText(1700000000).toStdString();
  const std::string second = minuteText(1700090000).toStdString();
  const std::vector<std::string> expected = {
      "Kitchen tablet" + dot + "handheld" + dot + "192.168.1.20" + dot + "last visit " +
          minuteText(1700003600).toStdString(),
      "Unnamed device" + dot + "handheld" + dot + "192.168.1.21" + dot + never,
      "Every device on the network" + dot + "network" + dot + "10.0.0.0/8" + dot + never,
      "alice" + dot + "user of this PC" + dot + "127.0.0.1" + dot + never,
      "iPhone (added " + first + ")" + dot + "browser" + dot + "any address" + dot + never,
      "iPhone (added " + second + ")" + dot + "browser" + dot + "any address" + dot + never,
  };
  EXPECT_EQ(rows(window), expected);
  for (const std::string& row : rows(window)) EXPECT_EQ(row.find("web-"), std::string::npos);
}

// Enter presses Close, the default button: it never forgets (it once forgot the first row
// without a word).
TEST_F(TrustedDevicesRows, EnterClosesAndForgetsNothing) {
  TrustedDevicesWindow window(nullptr, file);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.entries().setFocus();
  window.entries().setCurrentRow(0);
  QTest::keyClick(&window.entries(), Qt::Key_Return);
  EXPECT_EQ(openMessageBox(), nullptr) << "no question either";
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.result(), QDialog::Accepted);
  EXPECT_EQ(nameOf("192.168.1.20"), "Kitchen tablet");
  ClientList list;
  std::string error;
  ASSERT_TRUE(file.load(list, error));
  EXPECT_EQ(list.entries().size(), 6u);
}

// Forget asks first, naming the device, and No is the default: only Yes forgets.
TEST_F(TrustedDevicesRows, ForgetAsksAndOnlyYesForgets) {
  TrustedDevicesWindow window(nullptr, file);
  window.entries().setCurrentRow(0);
  for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    QString question;
    bool noIsDefault = false;
    onNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      question = box->text();
      noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
      box->button(answer)->click();
    });
    window.forgetChosen();
    EXPECT_EQ(question,
              "Forget Kitchen tablet? It will have to be allowed again before it can "
              "use this PC.");
    EXPECT_TRUE(noIsDefault);
    EXPECT_EQ(nameOf("192.168.1.20"), answer == QMessageBox::No ? "Kitchen tablet" : "(gone)");
  }
  EXPECT_EQ(window.entries().count(), 5);
}

// Rename asks for the new name, the old one filled in; a browser's name too. The twins are one
// of a kind again once one is renamed.
TEST_F(TrustedDevicesRows, RenameGivesTheChosenEntryItsNewName) {
  TrustedDevicesWindow window(nullptr, file);
  struct Rename {
    int row;
    const char* id;
    const char* before;
    const char* after;
  };
  const Rename renames[] = {
      {0, "192.168.1.20", "Kitchen tablet", "Living room tablet"},
      {5, "web-1700090000", "iPhone", "Anna's iPhone"},
  };
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.id);
    window.entries().setCurrentRow(r.row);
    QString offered;
    onNextModal([&](QWidget* modal) {
      auto* ask = qobject_cast<QInputDialog*>(modal);
      ASSERT_NE(ask, nullptr);
      offered = ask->textValue();
      ask->setTextValue(QString::fromUtf8(r.after));
      ask->accept();
    });
    window.renameChosen();
    EXPECT_EQ(offered.toStdString(), r.before);
    EXPECT_EQ(nameOf(r.id), r.after);
  }
  const std::vector<std::string> now = rows(window);
  EXPECT_EQ(now[0].rfind("Living room tablet  \u00b7  handheld", 0), 0u) << now[0];
  EXPECT_EQ(now[4].rfind("iPhone  \u00b7  browser", 0), 0u) << now[4];
  EXPECT_EQ(now[5].rfind("Anna's iPhone  \u00b7  browser", 0), 0u) << now[5];
}

// Status shows a named client's name above its address, in the empty room below the label and
// to the frame's margin; the label keeps its place, and a name too long for it is cut short
// (whole in its tooltip).
TEST(StatusWindow, NamesTheDeviceAboveItsAddress) {
  StatusDialog plain(nullptr, "192.168.1.20", "192.168.1.33");
  auto* plainLabel = plain.findChild<QLabel*>(QStringLiteral("control1005"));
  ASSERT_NE(plainLabel, nullptr);
  EXPECT_EQ(plain.labelText(StatusDialog::kClientLabel), "192.168.1.33");
  struct Case {
    const char* name;
    bool cut;
  };
  for (const Case& c :
       {Case{"Device by Apple, Inc.", false}, Case{"A very long device name indeed.local", true}}) {
    SCOPED_TRACE(c.name);
    StatusDialog named(nullptr, "192.168.1.20", "192.168.1.33", QString::fromUtf8(c.name));
    auto* label = named.findChild<QLabel*>(QStringLiteral("control1005"));
    ASSERT_NE(label, nullptr);
    const QStringList lines = named.labelText(StatusDialog::kClientLabel).split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], "192.168.1.33");
    if (c.cut) {
      EXPECT_TRUE(lines[0].endsWith(QChar(0x2026))) << lines[0].toStdString();
    } else {
      EXPECT_EQ(lines[0], c.name);
    }
    EXPECT_LE(label->fontMetrics().horizontalAdvance(lines[0]), label->width());
    EXPECT_EQ(label->toolTip(), QString::fromUtf8(c.name) + " (192.168.1.33)");
    EXPECT_EQ(label->x(), plainLabel->x());
    EXPECT_EQ(label->y(), plainLabel->y());
    EXPECT_GT(label->width(), plainLabel->width());
    EXPECT_LT(label->geometry().right(), named.width()) << "inside the frame";
    EXPECT_GE(label->height(), 2 * label->fontMetrics().height());
    EXPECT_EQ(named.size(), plain.size());
  }
}

// The prompt: who asks (as plain text, whatever the name holds), where it is, what Allow gives
// and the seconds left before the silent Deny, counted down on the window's clock.
TEST(ConsentPromptWindow, NameAddressWhatAllowGivesAndTheSecondsLeft) {
  ConsentWindow prompt;
  auto now = std::chrono::steady_clock::now();
  prompt.setClock([&] { return now; });
  std::atomic<int> answered{-1};
  prompt.ask({"10.77.0.11", "00:03:93:77:00:11", "", "<b>pixel</b>.local"},
             [&](ConsentAnswer given) { answered = static_cast<int>(given); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.window().isVisible(); }, 5000));
  EXPECT_EQ(prompt.heading().text(), "<b>pixel</b>.local");
  EXPECT_EQ(prompt.heading().textFormat(), Qt::PlainText) << "a device's name is never markup";
  EXPECT_EQ(prompt.details().text(), "10.77.0.11, MAC 00:03:93:77:00:11");
  EXPECT_EQ(prompt.text().text(),
            "asks to use this PC. Allow lets it hear what this PC plays, and control its "
            "pointer, keyboard and power.");
  EXPECT_EQ(prompt.countdown().text(), "Denied in 30 s if no one answers.");
  struct Tick {
    std::chrono::milliseconds later;
    const char* shown;
  };
  const Tick ticks[] = {
      {std::chrono::milliseconds(7500), "Denied in 23 s if no one answers."},
      {std::chrono::milliseconds(29200), "Denied in 1 s if no one answers."},
  };
  const auto asked = now;
  for (const Tick& t : ticks) {
    now = asked + t.later;
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.countdown().text() == t.shown; }, 5000))
        << prompt.countdown().text().toStdString();
  }
  EXPECT_EQ(answered.load(), -1) << "the server, not the window, ends the wait";
  QPushButton* allow = nullptr;
  for (QPushButton* b : prompt.window().findChildren<QPushButton*>())
    if (b->text() == "&Allow") allow = b;
  ASSERT_NE(allow, nullptr);
  allow->click();
  EXPECT_EQ(answered.load(), static_cast<int>(ConsentAnswer::kAllow));
  EXPECT_FALSE(prompt.window().isVisible());
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  // No display is needed: the widgets are laid out and driven on the offscreen platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
