#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_options.h"
#include "app/desktop/consent_window.h"
#include "app/desktop/main_dialog.h"
#include "app/desktop/tray_icon.h"
#include "app/desktop/windows.h"
#include "app/headless_front_end.h"
#include "app/main_window.h"
#include "core/server_state.h"
#include "platform/instance_guard.h"
#include "platform/qt/qt_clipboard.h"
#include "platform/qt/qt_ui_loop.h"

namespace tw {

class WebDoor;

// What the environment names and what answers there, gathered before any application object
// exists: a Qt platform that cannot connect aborts the process.
struct DisplayProbe {
  std::string display;          // DISPLAY; empty: none
  std::string wayland;          // WAYLAND_DISPLAY; empty: none
  std::string userPlatform;     // QT_QPA_PLATFORM as the user set it; empty: none
  bool xAnswers = false;        // an X connection to `display` opened
  bool waylandAnswers = false;  // the Wayland socket accepted a connection
  bool waylandPlatformInstalled = false;
};

struct FrontEndChoice {
  bool qt = false;       // false: the headless host without Qt
  std::string platform;  // the QT_QPA_PLATFORM to set; empty: leave it as it is
  std::string reason;    // why there is no Qt, for the trace
};

// An X display that answers runs on xcb, also where XWayland sits in a Wayland session: there a
// background program may own the clipboard, XTest reaches the desktop, and the window can be
// placed in the centre. Wayland alone runs on the wayland platform when Qt's is installed. A
// platform the user named stands, as long as the display it needs answers.
FrontEndChoice chooseFrontEnd(const DisplayProbe& probe);

// The environment's displays, each connected to once and closed.
DisplayProbe probeDisplays();

// Probes, chooses, sets QT_QPA_PLATFORM, and writes one trace line when Qt cannot run. True: a
// Qt application can be made.
bool prepareQtPlatform();

// The windowed program, built on an existing QApplication and driven by its event loop: dialog
// 102 with the main window's logic behind it, the tray icon, the Status and About windows, the
// adapter chooser and message boxes. Every close (Exit, the close box, Escape, the tray's Exit,
// SIGINT/SIGTERM/SIGHUP, the end of the desktop session) goes through the main window's logic,
// which ends the application's run; finish() then carries out the window's destruction.
class DesktopShell {
 public:
  DesktopShell(ServerState& state, const InstanceGuard& guard, AppOptions options);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The start-up sequence, then the window is shown centred. Returns the sequence's result.
  int start();
  // The window's destruction (tray icon, capture, client connection, workers). Once.
  void finish();

  // The Browse button's file dialog; tests replace it. Returns the chosen path, or none.
  std::function<std::optional<std::string>()> chooseFile;

  MainDialog& dialog() { return dialog_; }
  QtTrayIcon& tray() { return tray_; }
  MainWindow& window() { return *window_; }
  void showStatus();          // the tray's Status
  void showTrustedDevices();  // the tray's Trusted devices...
  void showConnectPhone();    // Connect a phone's browser... (tray and the window's menu)
  WebDoor* webDoor() { return webDoor_; }
  ConsentWindow& consent() { return consent_; }
  void showAbout();  // the About item

 private:
  std::optional<std::string> runFileDialog();

  ServerState& state_;
  MainDialog dialog_;
  QtUiLoop loop_;
  QtClipboard clipboard_;
  QtTrayIcon tray_;
  QtAdapterChooser chooser_;
  ConsentWindow consent_;
  std::unique_ptr<MainWindow> window_;
  bool finished_ = false;
  WebDoor* webDoor_ = nullptr;  // the main window's web door while it is open
};

// Runs the windowed program; returns the process's exit code. `argc`/`argv` go to QApplication.
int runDesktop(const InstanceGuard& guard, const AppOptions& options, int& argc, char** argv);

// The headless program's loop and clipboard on a display: a QGuiApplication without windows, so
// the clipboard works.
HeadlessHostFactory qtHeadlessHost(int& argc, char** argv);
// The headless program's loop without a display: Qt's core event loop (for the web door), no
// clipboard.
HeadlessHostFactory qtCoreHeadlessHost(int& argc, char** argv);

}  // namespace tw
