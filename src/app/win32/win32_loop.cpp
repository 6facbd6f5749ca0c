#include "app/win32/win32_loop.h"

#include "app/win32/window_data.h"

#include <utility>

namespace tw {
namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr const wchar_t* kClassName = L"TidewhisperLoop";

}  // namespace

Win32Loop::Win32Loop() : thread_(::GetCurrentThreadId()) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  (void)::RegisterClassW(&windowClass);
  window_ = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              windowClass.hInstance, nullptr);
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Win32Loop::~Win32Loop() {
  if (window_ != nullptr) {
    for (const auto& timer : timers_) ::KillTimer(window_, timer.first);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

void Win32Loop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(std::move(task));
  }
  ::PostMessageW(window_, kRunTasks, 0, 0);
}

void Win32Loop::startTimer(std::chrono::milliseconds period, std::function<void()> onTick) {
  UINT_PTR id = nextTimer_++;
  timers_[id] = std::move(onTick);
  ::SetTimer(window_, id, static_cast<UINT>(period.count()), nullptr);
}

void Win32Loop::quit() {
  quitting_ = true;
  // WM_QUIT also ends a modal box or dialog running its own loop meanwhile (each passes it on to
  // the loop beneath), so a close asked for while one is up still ends the run.
  ::PostThreadMessageW(thread_, WM_QUIT, 0, 0);
}

void Win32Loop::run(const std::function<bool(MSG&)>& isDialogMessage) {
  MSG message;
  while (!quitting_) {
    BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;  // WM_QUIT, or no queue any more
    if (isDialogMessage && isDialogMessage(message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void Win32Loop::runTasks() {
  // The tasks queued so far; those they post wait for the next message.
  std::deque<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    due.swap(tasks_);
  }
  for (auto& task : due) task();
}

LRESULT CALLBACK Win32Loop::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* loop = fromInteger<Win32Loop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (loop != nullptr && message == kRunTasks) {
    loop->runTasks();
    return 0;
  }
  if (loop != nullptr && message == WM_TIMER) {
    auto it = loop->timers_.find(wParam);
    if (it != loop->timers_.end() && !loop->quitting_) it->second();
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tw
