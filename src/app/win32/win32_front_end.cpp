#include "app/win32/win32_front_end.h"

#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "app/main_window.h"
#include "app/win32/dialogs.h"
#include "app/win32/main_dialog.h"
#include "app/win32/resource_ids.h"
#include "app/win32/win32_loop.h"
#include "core/server_state.h"
#include "platform/clipboard.h"
#include "platform/close_signals.h"
#include "platform/debug_log.h"
#include "platform/system_clipboard.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

class Win32Shell {
 public:
  Win32Shell(ServerState& state, const InstanceGuard& guard, AppOptions options)
      : state_(state),
        tray_([this] { return dialog_.handle(); }),
        chooser_([this] { return dialog_.visible() ? dialog_.handle() : nullptr; }),
        consent_([this](std::function<void()> task) { loop_.post(std::move(task)); }) {
    dialog_.setTrayIconShown([this] { return tray_.shown(); });
    options.presence.chooser = &chooser_;
    options.trayIcon = &tray_;
    options.consentPrompt = &consent_;
    window_ = std::make_unique<MainWindow>(state, dialog_, loop_, guard, options, *clipboard_);
    MainWindow& w = *window_;
    dialog_.setHandlers({
        .initDialog = [&w] { return w.onInitDialog(); },
        .exit = [&w] { w.onExit(); },
        .close = [&w] { w.onClose(); },
        .startStop = [&w] { w.onStartStop(); },
        .loopbackMode = [&w] { w.onLoopbackMode(); },
        .deviceMode = [&w] { w.onDeviceMode(); },
        .recordToFile = [&w] { w.onRecordToFile(); },
        .deviceSelectionChanged = [&w] { w.onDeviceSelectionChanged(); },
        .browse = [this, &w] { w.onBrowse(chooseFile()); },
        .about = [this] { runAboutDialog(dialog_.handle()); },
        .trayMenu = [this] { tray_.showMenu(); },
        .command = [this](int id) { onTrayCommand(id); },
    });
  }
  ~Win32Shell() { finish(); }
  Win32Shell(const Win32Shell&) = delete;
  Win32Shell& operator=(const Win32Shell&) = delete;

  // Makes the window, whose initialisation runs the start-up sequence, then shows it.
  bool start() {
    if (!dialog_.create()) return false;
    dialog_.show();
    return true;
  }

  void run() {
    HWND prompt = consent_.handle();
    loop_.run([this, prompt](MSG& message) {
      // The keyboard of the two modeless windows: Tab, Enter, Escape, the access keys.
      HWND main = dialog_.handle();
      if (main != nullptr && ::IsDialogMessageW(main, &message)) return true;
      return prompt != nullptr && ::IsDialogMessageW(prompt, &message);
    });
  }

  Win32Loop& loop() { return loop_; }
  MainWindow& window() { return *window_; }

  // The window's destruction (tray icon, capture, client connection, workers). Once.
  void finish() {
    if (finished_) return;
    finished_ = true;
    // A worker still waiting on a box must not hold up the shutdown that joins it.
    dialog_.abandonMessageBoxes();
    window_->onDestroy();
    dialog_.destroy();
    window_.reset();
  }

 private:
  void onTrayCommand(int id) {
    switch (id) {
      case TW_COMMAND_TRAY_RESTORE:
        dialog_.restore();
        return;
      case TW_COMMAND_TRAY_STATUS:
        showStatus();
        return;
      case TW_COMMAND_TRAY_TRUSTED:
        runTrustedDevicesDialog(owner());
        return;
      case TW_COMMAND_TRAY_EXIT:
        // As the close box: the window's close handling carries out the shutdown.
        ::PostMessageW(dialog_.handle(), WM_CLOSE, 0, 0);
        return;
      default:
        return;
    }
  }

  HWND owner() const { return dialog_.visible() ? dialog_.handle() : nullptr; }

  void showStatus() {
    std::string host = dottedAddress(state_.localAddress.load());
    uint32_t client = state_.clientAddress.load();
    // The template's one line for the client holds its address (its name does not fit there).
    std::string clientText = client == 0 ? std::string("Waiting...") : dottedAddress(client);
    runStatusDialog(owner(), host, clientText);
  }

  std::optional<std::string> chooseFile() {
    // A save dialog: the recording is a file to be made. The box's rule adds ".wav" afterwards.
    std::wstring current = widened(dialog_.text(kFileNameEdit));
    std::wstring path(MAX_PATH * 4, L'\0');
    current.copy(path.data(), std::min(current.size(), path.size() - 1));
    OPENFILENAMEW choice{};
    choice.lStructSize = sizeof(choice);
    choice.hwndOwner = dialog_.handle();
    choice.lpstrFilter = L"WAV (*.wav)\0*.wav\0All files (*.*)\0*.*\0";
    choice.lpstrFile = path.data();
    choice.nMaxFile = static_cast<DWORD>(path.size());
    choice.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR;
    if (!::GetSaveFileNameW(&choice)) return std::nullopt;
    path.resize(wcslen(path.c_str()));
    return narrowed(path);
  }

  ServerState& state_;
  Win32Loop loop_;
  Win32MainDialog dialog_;
  std::unique_ptr<Clipboard> clipboard_ = makeSystemClipboard();  // CF_UNICODETEXT
  Win32TrayIcon tray_;
  Win32AdapterChooser chooser_;
  Win32ConsentPrompt consent_;
  std::unique_ptr<MainWindow> window_;
  bool finished_ = false;
};

}  // namespace

int runWin32Desktop(const InstanceGuard& guard, const AppOptions& options) {
  // Before any thread starts: the console's closing events reach the watcher alone.
  CloseSignals::block();
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);

  // Started from the Explorer, the program has a console of its own that nobody reads: it is
  // hidden. One shared with a command prompt stays, with the program's messages.
  DWORD consoleProcesses[2] = {};
  if (::GetConsoleProcessList(consoleProcesses, 2) == 1) {
    if (HWND console = ::GetConsoleWindow()) ::ShowWindow(console, SW_HIDE);
  }

  static ServerState state;  // process-wide, outlives every worker
  Win32Shell shell(state, guard, options);
  debugPrintf("Windows front end\n");
  if (!shell.start()) {
    debugPrintf("The main window cannot be made (error %lu)\n", ::GetLastError());
    return 1;
  }
  {
    // Ctrl+C, Ctrl+Break and the console's close, and a WM_CLOSE or the session's end at the
    // watcher's own window: the same close as the window's close box.
    Win32Loop& loop = shell.loop();
    MainWindow& window = shell.window();
    CloseSignals watcher([&loop, &window] { loop.post([&window] { window.onClose(); }); });
    shell.run();
  }
  shell.finish();
  // The session's end and the console's close wait for this before they let the process go.
  CloseSignals::closeFinished();
  return 0;
}

}  // namespace tw
