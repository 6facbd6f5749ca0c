#include "platform/win32/win32_clipboard.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/debug_log.h"
#include "platform/system_clipboard.h"

namespace tw {
namespace {

// Posted to the window: the placements waiting are due; the thread is to end.
constexpr UINT kPlaceMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;

// Opens the clipboard for `owner` and makes `text` its one content, closed with a zero unit.
bool placeOnClipboard(HWND owner, const std::u16string& text) {
  // Another program holds it open: its content stays as it is.
  if (!::OpenClipboard(owner)) return false;
  bool placed = false;
  if (::EmptyClipboard()) {
    // The clipboard takes only movable blocks; it owns the block once SetClipboardData succeeds.
    const size_t bytes = (text.size() + 1) * sizeof(char16_t);
    if (HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
      if (void* data = ::GlobalLock(block)) {
        std::memcpy(data, text.data(), text.size() * sizeof(char16_t));
        static_cast<char16_t*>(data)[text.size()] = u'\0';
        ::GlobalUnlock(block);
        placed = ::SetClipboardData(CF_UNICODETEXT, block) != nullptr;
      }
      if (!placed) ::GlobalFree(block);
    }
  }
  ::CloseClipboard();
  return placed;
}

}  // namespace

struct Win32Clipboard::Placement {
  std::u16string text;
  bool done = false;  // under lock_
  bool placed = false;
};

Win32Clipboard::Win32Clipboard(std::chrono::milliseconds wait)
    : wait_(wait), thread_([this] { run(); }) {}

Win32Clipboard::~Win32Clipboard() {
  stopWaiting();
  {
    // Making the window never blocks: the thread is there soon.
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return ready_; });
  }
  if (window_ != nullptr) ::PostMessageW(window_, kQuitMessage, 0, 0);
  thread_.join();
}

void Win32Clipboard::stopWaiting() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_ = true;
  changed_.notify_all();
}

void Win32Clipboard::run() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = ::DefWindowProcW;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"TidewhisperClipboard";
  (void)::RegisterClassW(&windowClass);  // a second clipboard finds it registered
  HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr)
    debugPrintf("Clipboard: no window to own it (error %lu)\n", ::GetLastError());
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_ = window;
    ready_ = true;
    changed_.notify_all();
  }
  if (window == nullptr) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == window && message.message == kQuitMessage) break;
    if (message.hwnd == window && message.message == kPlaceMessage) {
      placeWaiting();
      continue;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::DestroyWindow(window);
}

void Win32Clipboard::placeWaiting() {
  for (;;) {
    std::shared_ptr<Placement> placement;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (waiting_.empty()) return;
      placement = waiting_.front();
      waiting_.pop_front();
    }
    const bool placed = placeOnClipboard(window_, placement->text);
    std::lock_guard<std::mutex> hold(lock_);
    placement->placed = placed;
    placement->done = true;
    changed_.notify_all();
  }
}

bool Win32Clipboard::placeText(const char16_t* units, size_t count) {
  auto placement = std::make_shared<Placement>();
  placement->text.assign(units, count);
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, wait_, [this] { return ready_ || stopped_; });
  if (stopped_ || window_ == nullptr) return false;
  waiting_.push_back(placement);
  if (!::PostMessageW(window_, kPlaceMessage, 0, 0)) {
    waiting_.pop_back();
    return false;
  }
  if (!changed_.wait_for(hold, wait_, [&] { return placement->done || stopped_; })) {
    debugOutput("Clipboard not set: its thread did not answer\n");
  }
  if (!placement->done) {
    // Not placed later either.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), placement), waiting_.end());
    return false;
  }
  return placement->placed;
}

std::unique_ptr<Clipboard> makeSystemClipboard() {
  return std::make_unique<Win32Clipboard>();
}

}  // namespace tw
