#include "app/desktop/desktop_front_end.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "app/desktop/connect_phone_window.h"
#include "app/desktop/display_loss.h"
#include "app/desktop/trusted_devices_window.h"
#include "app/desktop/x_display_probe.h"
#include "platform/debug_log.h"
#include "web/web_door.h"

namespace tw {
namespace {

// The closing signals reach the GUI thread through a pipe that a notifier watches: the handler
// only writes one byte, which is safe in a handler, and the close runs on the GUI thread.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

class SignalNotifier {
 public:
  explicit SignalNotifier(std::function<void()> onClose) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [onClose = std::move(onClose)] {
                       char bytes[16];
                       while (::read(signalPipe[0], bytes, sizeof(bytes)) > 0) {
                       }
                       onClose();
                     });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closing signal that the parent set to be ignored (nohup) stays ignored.
    for (int s : kClosingSignals) {
      struct sigaction inherited {};
      if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
      sigaction(s, &action, nullptr);
      handled_.push_back(s);
    }
  }
  ~SignalNotifier() {
    // Back to the defaults before the pipe goes: a late signal ends the process as usual.
    for (int s : handled_) signal(s, SIG_DFL);
    notifier_.reset();
    for (int& fd : signalPipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  static constexpr int kClosingSignals[] = {SIGINT, SIGTERM, SIGHUP};
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<int> handled_;
};

class QtHeadlessHost : public HeadlessHost {
 public:
  QtHeadlessHost(int& argc, char** argv) : app_(argc, argv) {}
  UiLoop& loop() override { return loop_; }
  Clipboard& clipboard() override { return clipboard_; }
  void run() override { QGuiApplication::exec(); }
  void setClose(const std::function<void()>& close) override {
    displayLoss_ = std::make_unique<DisplayLossGuard>(close);
  }

 private:
  QGuiApplication app_;
  QtUiLoop loop_;
  QtClipboard clipboard_;
  std::unique_ptr<DisplayLossGuard> displayLoss_;
};

// Without a display: Qt's core event loop only, for the web door, and no clipboard.
class QtCoreHeadlessHost : public HeadlessHost {
 public:
  QtCoreHeadlessHost(int& argc, char** argv) : app_(argc, argv) {}
  UiLoop& loop() override { return loop_; }
  Clipboard& clipboard() override { return clipboard_; }
  void run() override { QCoreApplication::exec(); }

 private:
  QCoreApplication app_;
  QtUiLoop loop_;
  NoClipboard clipboard_;
};

}  // namespace

FrontEndChoice chooseFrontEnd(const DisplayProbe& probe) {
  const std::string& user = probe.userPlatform;
  bool waylandUsable = probe.waylandAnswers && probe.waylandPlatformInstalled;
  auto waylandReason = [&] {
    if (probe.wayland.empty()) return "no display is named";
    if (!probe.waylandAnswers) return "WAYLAND_DISPLAY does not answer";
    return "no Qt Wayland platform is installed";
  };
  if (user.starts_with("xcb")) {
    if (probe.xAnswers) return {true, "", ""};
    return {false, "",
            probe.display.empty() ? "xcb is asked for and DISPLAY is not set"
                                  : "xcb is asked for and DISPLAY does not answer"};
  }
  if (user.starts_with("wayland")) {
    if (waylandUsable) return {true, "", ""};
    return {false, "", std::string("wayland is asked for and ") + waylandReason()};
  }
  if (!user.empty()) return {true, "", ""};  // offscreen and the like need no display
  if (probe.xAnswers) return {true, "xcb", ""};
  if (waylandUsable) return {true, "wayland", ""};
  if (!probe.display.empty()) return {false, "", "DISPLAY does not answer"};
  return {false, "", waylandReason()};
}

DisplayProbe probeDisplays() {
  auto value = [](const char* name) -> std::string {
    const char* text = std::getenv(name);
    return text != nullptr ? text : "";
  };
  DisplayProbe probe{value("DISPLAY"), value("WAYLAND_DISPLAY"), value("QT_QPA_PLATFORM")};
  if (!probe.display.empty()) {
    probe.xAnswers = xDisplayAnswers(probe.display.c_str());
  }
  if (!probe.wayland.empty()) {
    // A relative name lives in the runtime folder, as libwayland-client resolves it.
    std::string path = probe.wayland;
    std::string runtime = value("XDG_RUNTIME_DIR");
    if (path[0] != '/') path = runtime.empty() ? "" : runtime + "/" + path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !path.empty() && path.size() < sizeof(address.sun_path)) {
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      probe.waylandAnswers =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    if (fd >= 0) ::close(fd);
    QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    probe.waylandPlatformInstalled =
        !platforms.entryList({QStringLiteral("libqwayland*")}, QDir::Files).isEmpty();
  }
  return probe;
}

bool prepareQtPlatform() {
  DisplayProbe probe = probeDisplays();
  FrontEndChoice choice = chooseFrontEnd(probe);
  if (!choice.qt) {
    debugPrintf(
        "No desktop reachable (DISPLAY '%s', WAYLAND_DISPLAY '%s'): %s; running without "
        "windows\n",
        probe.display.c_str(), probe.wayland.c_str(), choice.reason.c_str());
    return false;
  }
  if (!choice.platform.empty()) setenv("QT_QPA_PLATFORM", choice.platform.c_str(), 1);
  return true;
}

DesktopShell::DesktopShell(ServerState& state, const InstanceGuard& guard, AppOptions options)
    : state_(state),
      tray_({[this] { dialog_.restore(); }, [this] { showStatus(); },
             [this] { window_->onClose(); }, [this] { showTrustedDevices(); },
             options.webDoor ? std::function<void()>([this] { showConnectPhone(); }) : nullptr}),
      chooser_(&dialog_) {
  chooseFile = [this] { return runFileDialog(); };
  dialog_.setWindowIcon(appIcon());
  dialog_.setTrayIconShown([this] { return tray_.shown(); });
  options.presence.chooser = &chooser_;
  options.trayIcon = &tray_;
  options.consentPrompt = &consent_;
  // The web door's window reaches the door the main window opens.
  if (options.webDoor) {
    options.webDoor = [this, open = options.webDoor](const DoorParts& parts) {
      std::unique_ptr<FrontDoor> door = open(parts);
      webDoor_ = dynamic_cast<WebDoor*>(door.get());
      return door;
    };
  }
  window_ = std::make_unique<MainWindow>(state, dialog_, loop_, guard, options, clipboard_);
  MainWindow& w = *window_;
  dialog_.setHandlers({
      .exit = [&w] { w.onExit(); },
      .close = [&w] { w.onClose(); },
      .startStop = [&w] { w.onStartStop(); },
      .loopbackMode = [&w] { w.onLoopbackMode(); },
      .deviceMode = [&w] { w.onDeviceMode(); },
      .recordToFile = [&w] { w.onRecordToFile(); },
      .deviceSelectionChanged = [&w] { w.onDeviceSelectionChanged(); },
      .browse = [this, &w] { w.onBrowse(chooseFile()); },
      .about = [this] { showAbout(); },
      .connectPhone = [this] { showConnectPhone(); },
  });
}

DesktopShell::~DesktopShell() {
  finish();
}

int DesktopShell::start() {
  int result = window_->onInitDialog();
  dialog_.showCentred();
  return result;
}

void DesktopShell::finish() {
  if (finished_) return;
  finished_ = true;
  // A worker still waiting on a box must not hold up the shutdown that joins it.
  dialog_.abandonMessageBoxes();
  webDoor_ = nullptr;
  window_->onDestroy();
  dialog_.hide();
  window_.reset();
}

void DesktopShell::showStatus() {
  QString host = dottedAddress(state_.localAddress.load());
  uint32_t client = state_.clientAddress.load();
  // The client's name (on the trusted-client list, or the one its prompt showed) beside its
  // address.
  const QString address = dottedAddress(client);
  QString name = QString::fromStdString(window_->clientName());
  if (name == address) name.clear();
  QString clientText = client == 0 ? QStringLiteral("Waiting...") : address;
  StatusDialog status(dialog_.isVisible() ? &dialog_ : nullptr, host, clientText,
                      client == 0 ? QString() : name);
  status.exec();
}

void DesktopShell::showTrustedDevices() {
  TrustedDevicesWindow devices(dialog_.isVisible() ? &dialog_ : nullptr,
                               ClientListFile(ClientListFile::defaultPath()));
  devices.exec();
}

void DesktopShell::showConnectPhone() {
  if (webDoor_ == nullptr) return;
  ConnectPhoneWindow connect(dialog_.isVisible() ? &dialog_ : nullptr, *webDoor_);
  connect.exec();
}

void DesktopShell::showAbout() {
  AboutDialog about(&dialog_);
  about.exec();
}

std::optional<std::string> DesktopShell::runFileDialog() {
  // A save dialog: the recording is a file to be made. The box's rule adds ".wav" afterwards.
  QFileDialog files(&dialog_);
  files.setAcceptMode(QFileDialog::AcceptSave);
  files.setFileMode(QFileDialog::AnyFile);
  files.setNameFilters({QStringLiteral("WAV (*.wav)"), QStringLiteral("All files (*)")});
  files.setOption(QFileDialog::DontUseNativeDialog);
  QString current = QString::fromStdString(dialog_.text(kFileNameEdit));
  if (!current.isEmpty()) files.selectFile(current);
  if (files.exec() != QDialog::Accepted || files.selectedFiles().isEmpty()) return std::nullopt;
  return files.selectedFiles().first().toStdString();
}

int runDesktop(const InstanceGuard& guard, const AppOptions& options, int& argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tidewhisper"));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.tidewhisper.Tidewhisper"));
  // Hidden in the tray is still running: only the close path ends the run.
  QApplication::setQuitOnLastWindowClosed(false);
  debugPrintf("Desktop front end on the %s platform\n",
              QGuiApplication::platformName().toUtf8().constData());

  static ServerState state;  // process-wide, outlives every worker
  DesktopShell shell(state, guard, options);
  SignalNotifier closingSignals([&shell] { shell.window().onClose(); });
  // The display going away ends the run through the same close.
  DisplayLossGuard displayLoss([&shell] {
    shell.window().onClose();
    shell.finish();
  });
  // The desktop session ends: close as the close box would, before the session manager moves on.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                   [&shell](QSessionManager&) { shell.window().onClose(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&shell] { shell.window().onClose(); });
  // The start-up sequence runs inside the application's run, so that a close asked for while it
  // shows a box (a signal, the tray's Exit) still ends the run.
  QTimer::singleShot(0, &app, [&shell] { shell.start(); });
  QApplication::exec();
  shell.finish();
  return 0;
}

HeadlessHostFactory qtHeadlessHost(int& argc, char** argv) {
  return [&argc, argv]() -> std::unique_ptr<HeadlessHost> {
    return std::make_unique<QtHeadlessHost>(argc, argv);
  };
}

HeadlessHostFactory qtCoreHeadlessHost(int& argc, char** argv) {
  return [&argc, argv]() -> std::unique_ptr<HeadlessHost> {
    return std::make_unique<QtCoreHeadlessHost>(argc, argv);
  };
}

}  // namespace tw
