// The requests to close on Windows: the console's control events (Ctrl+C, Ctrl+Break, the
// console window's close) and WM_CLOSE or WM_ENDSESSION to a hidden top-level window of the
// watcher's own (what taskkill without /f and the end of the session send). The system calls the
// console handler on a thread of its own; the handler only signals the watcher's thread, which
// makes the call, as it does for the window's messages.
#include "platform/close_signals.h"

#include <windows.h>

namespace tw {
namespace {

HANDLE closeRequested = nullptr;  // auto-reset event, made before any thread starts
HANDLE quitRequested = nullptr;   // set by the watcher's destructor

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (closeRequested != nullptr) ::SetEvent(closeRequested);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Not destroyed here: the program's own close path ends everything, the window too.
      if (closeRequested != nullptr) ::SetEvent(closeRequested);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam != FALSE && closeRequested != nullptr) ::SetEvent(closeRequested);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

HWND makeHiddenWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"TidewhisperCloseWatcher";
  (void)::RegisterClassW(&windowClass);
  // A top-level window (not a message-only one), so that taskkill finds it; never shown.
  return ::CreateWindowExW(0, windowClass.lpszClassName, L"Tidewhisper", WS_OVERLAPPED, 0, 0, 0, 0,
                           nullptr, nullptr, windowClass.hInstance, nullptr);
}

}  // namespace

void prepareProcessSignals() {}

void CloseSignals::block() {
  if (closeRequested == nullptr) closeRequested = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (quitRequested == nullptr) quitRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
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
  // Without a window (no desktop to make it on) the console's events still come.
  HWND window = makeHiddenWindow();
  const HANDLE events[2] = {quitRequested, closeRequested};
  for (;;) {
    DWORD which = ::MsgWaitForMultipleObjects(2, events, FALSE, INFINITE, QS_ALLINPUT);
    if (which == WAIT_OBJECT_0 || quitting_) break;
    if (which == WAIT_OBJECT_0 + 1) {
      onClose_();
      continue;
    }
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  if (window != nullptr) ::DestroyWindow(window);
}

}  // namespace tw
