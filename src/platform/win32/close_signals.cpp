// The console's control events (Ctrl+C, Ctrl+Break, the console window's close) as the request to
// close. The system calls the handler on a thread of its own; the handler only signals the
// watcher's thread, which makes the call.
#include "platform/close_signals.h"

#include <windows.h>

namespace tw {
namespace {

HANDLE closeRequested = nullptr;  // auto-reset event, made by the first watcher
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
  const HANDLE events[2] = {quitRequested, closeRequested};
  for (;;) {
    DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 || quitting_) return;
    if (which == WAIT_OBJECT_0 + 1) onClose_();
  }
}

}  // namespace tw
