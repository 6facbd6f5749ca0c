#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "access/admission.h"
#include "access/device_naming.h"
#include "access/notification_prompt.h"
#include "app/app_options.h"
#include "app/tray_icon.h"
#include "capture/audio_capture.h"
#include "core/server_state.h"
#include "link/command_dispatch.h"
#include "link/connection_writer.h"
#include "link/control_server.h"
#include "link/input_gate.h"
#include "link/input_injection.h"
#include "link/shared_input_device.h"
#include "link/system_actions.h"
#include "platform/clipboard.h"
#include "platform/dialog.h"
#include "platform/input_device.h"
#include "platform/instance_guard.h"
#include "platform/periodic_timer.h"
#include "platform/system_services.h"
#include "platform/ui_loop.h"
#include "presence/presence.h"
#include "stream/silence_watchdog.h"
#include "stream/stream_packetizer.h"

namespace tw {

// The main window's logic: it owns every subsystem, runs the start-up sequence when the window
// is initialised, and the shutdown steps when it ends. The front end (headless or desktop) calls
// these handlers on the user-interface thread, and ends its loop when `result()` is set.
class MainWindow {
 public:
  enum class RunResult { kOk, kCancel };

  // `clipboard` is the front end's: it lives on the front end's user-interface thread.
  MainWindow(ServerState& state, Dialog& dialog, UiLoop& loop, const InstanceGuard& guard,
             const AppOptions& options, Clipboard& clipboard);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The start-up sequence. 1: completed; -1: stopped at the announcer; 0: stopped elsewhere
  // (including a second instance, which also posts the close).
  int onInitDialog();

  void onExit();       // the Exit button (and Enter): release capture, end with OK
  void onClose();      // Escape, the close box, a posted close: end with cancel
  void onDestroy();    // the window's destruction: tray icon, capture, client connection, workers
  void onTimer();      // every tick of the 500 ms window timer
  void onStartStop();  // the Start/Stop button

  // Capture controls of the window.
  void showCaptureState(bool running);  // the Start/Stop text and what can be changed meanwhile
  void onLoopbackMode();                // radio button 1010 clicked
  void onDeviceMode();                  // radio button 1011 clicked
  void onRecordToFile();                // check box 1009 clicked
  void onDeviceSelectionChanged();      // another line of the device list chosen
  // Browse: the front end runs the file dialog; `chosen` is its path, or none if cancelled.
  void onBrowse(const std::optional<std::string>& chosen);

  std::optional<RunResult> result() const { return result_; }

  // The client being served (its trusted name, else its address); empty while none. Any thread.
  std::string clientName() const { return server_.clientName(); }

 private:
  void endRun(RunResult result);
  // The notification of a shutdown a client asked for (`requester` names it; empty: unknown), with
  // Cancel. On the thread of the door that carried the request out.
  void noticeShutDown(const std::string& requester);
  void setMediaProgramPaths();
  // Stops taking clients and ends the connected one; the first step of both exits.
  void endServing();
  void stopWorkers();
  TrayIcon& trayIcon() { return options_.trayIcon != nullptr ? *options_.trayIcon : noTrayIcon_; }

  ServerState& state_;
  Dialog& dialog_;
  UiLoop& loop_;
  const InstanceGuard& guard_;
  AppOptions options_;
  Clipboard& clipboard_;

  ConnectionWriter writer_;
  StreamPacketizer packetizer_;
  std::unique_ptr<InputDevice> inputDevice_;  // chosen once, at start-up
  SharedInputDevice sharedInput_;             // the handheld's and the web door's threads share it
  InputGate inputGate_;
  InputInjection input_;
  std::unique_ptr<Power> power_;
  std::unique_ptr<SessionWatch> session_;  // calls inputGate_ on its own thread until destroyed
  std::unique_ptr<ProgramLauncher> launcher_;
  SystemActions actions_;
  CommandDispatch dispatch_;
  std::unique_ptr<Notifications> notifications_;
  NotificationPrompt notificationPrompt_;
  Admission admission_;
  DeviceNaming naming_;
  ControlServer server_;
  SilenceWatchdog watchdog_;
  PeriodicTimer watchdogTimer_;
  std::thread serverThread_;
  AudioCapture capture_;
  Presence presence_;
  TrayIcon noTrayIcon_;
  std::unique_ptr<FrontDoor> webDoor_;
  std::optional<RunResult> result_;
};

}  // namespace tw
