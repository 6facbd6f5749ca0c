// The requests to close on Windows: the console's control events (Ctrl+C, Ctrl+Break, the
// console window's close) and WM_CLOSE or WM_ENDSESSION to a hidden top-level window (what
// taskkill without /f and the end of the session send). The console handler runs on a thread the
// system makes for it, the window on a thread of its own that lives as long as the process; both
// only signal the watcher's thread, which makes the call.
//
// Two of these requests end the process when they have been answered: the console's close (the
// system ends the process as soon as the handler returns) and the session's end (the session may
// end once every program has returned from WM_ENDSESSION). They are answered only once the
// program's close path has run to its end (closeFinished()), or after kFinishWait: otherwise the
// client's connection, the capture and a recording would be cut off halfway.
#include "platform/close_signals.h"

#include <windows.h>

namespace tw {
namespace {

constexpr DWORD kFinishWait = 10000;  // ms

// Made once, before any thread starts, and kept for the process's life.
HANDLE closeRequested = nullptr;  // auto-reset
HANDLE quitRequested = nullptr;   // set by the watcher's destructor
HANDLE closeDone = nullptr;       // manual-reset: the close path has run to its end

void requestCloseAndWait() {
  ::SetEvent(closeRequested);
  ::WaitForSingleObject(closeDone, kFinishWait);
}

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(closeRequested);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requestCloseAndWait();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Not destroyed here: the program's own close path ends everything.
      ::SetEvent(closeRequested);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam != FALSE) requestCloseAndWait();
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

// The hidden window's thread: never ends before the process does.
void runHiddenWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"TidewhisperCloseWatcher";
  (void)::RegisterClassW(&windowClass);
  // A top-level window (not a message-only one), so that taskkill finds it; never shown. Without
  // a desktop to make it on, the console's events still come.
  HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"Tidewhisper", WS_OVERLAPPED, 0, 0,
                                  0, 0, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

void prepareProcessSignals() {}

void CloseSignals::block() {
  if (closeRequested != nullptr) return;
  closeRequested = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  quitRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  closeDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  std::thread(runHiddenWindow).detach();
}

void CloseSignals::closeFinished() {
  if (closeDone != nullptr) ::SetEvent(closeDone);
}

CloseSignals::CloseSignals(std::function<void()> onClose) : onClose_(std::move(onClose)) {
  block();
  ::ResetEvent(quitRequested);
  thread_ = std::thread([this] { run(); });
}

CloseSignals::~CloseSignals() {
  quitting_ = true;
  ::SetEvent(quitRequested);
  thread_.join();
}

void CloseSignals::run() {
  const HANDLE events[2] = {quitRequested, closeRequested};
  for (;;) {
    DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1 || quitting_) break;
    onClose_();
  }
}

}  // namespace tw
