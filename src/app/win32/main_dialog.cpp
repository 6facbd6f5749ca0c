#include "app/win32/main_dialog.h"

#include <string>

#include "app/win32/resource_ids.h"
#include "app/win32/window_data.h"
#include "platform/debug_log.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

std::wstring wide(std::string_view text) {
  return widened(std::string(text));
}

std::string windowText(HWND window) {
  if (window == nullptr) return {};
  int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int got = ::GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return narrowed(text);
}

BOOL CALLBACK closeBox(HWND box, LPARAM) {
  // A box with one OK button ends on IDOK, whichever thread runs it.
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  return TRUE;
}

}  // namespace

Win32MainDialog::~Win32MainDialog() {
  abandonMessageBoxes();
  destroy();
}

bool Win32MainDialog::create() {
  thread_ = ::GetCurrentThreadId();
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  bigIcon_ = static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(TW_ICON_APP), IMAGE_ICON,
                                             ::GetSystemMetrics(SM_CXICON),
                                             ::GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ = static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(TW_ICON_APP), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), 0));
  window_ = ::CreateDialogParamW(module, MAKEINTRESOURCEW(TW_DIALOG_MAIN), nullptr, procedure,
                                 reinterpret_cast<LPARAM>(this));
  return window_ != nullptr;
}

void Win32MainDialog::destroy() {
  if (window_ != nullptr) ::DestroyWindow(window_);
  window_ = nullptr;
  for (HICON* icon : {&bigIcon_, &smallIcon_}) {
    if (*icon != nullptr) ::DestroyIcon(*icon);
    *icon = nullptr;
  }
}

void Win32MainDialog::show() {
  ::ShowWindow(window_, SW_SHOW);
  ::SetForegroundWindow(window_);
}

void Win32MainDialog::restore() {
  ::ShowWindow(window_, SW_SHOW);
  ::ShowWindow(window_, SW_RESTORE);
  ::SetForegroundWindow(window_);
}

INT_PTR CALLBACK Win32MainDialog::procedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
  if (message == WM_INITDIALOG) ::SetWindowLongPtrW(window, DWLP_USER, lParam);
  auto* self = fromInteger<Win32MainDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;
  if (message == WM_INITDIALOG) self->window_ = window;
  return self->handle(message, wParam, lParam);
}

INT_PTR Win32MainDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // The window's icons, then the start-up sequence; a non-zero result lets the system give
      // the focus to the first control that takes it.
      ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
      ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
      int result = handlers_.initDialog ? handlers_.initDialog() : 1;
      return result != 0 ? TRUE : FALSE;
    }
    case WM_COMMAND:
      onCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_CLOSE:
      call(handlers_.close);
      return TRUE;
    case WM_QUERYENDSESSION:
      ::SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_ENDSESSION:
      if (wParam != FALSE) call(handlers_.close);
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == TW_COMMAND_ABOUT) {
        call(handlers_.about);
        return TRUE;
      }
      return FALSE;  // the system's own handling
    case WM_SIZE:
      // Minimised: off the screen and the taskbar, while the tray icon can bring it back.
      if (wParam == SIZE_MINIMIZED && trayIconShown_ && trayIconShown_())
        ::ShowWindow(window_, SW_HIDE);
      return FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(bigIcon_);
    case kTrayMessage:
      // A right click or the keyboard's context menu on the icon; nothing else opens the menu.
      if (LOWORD(lParam) == WM_RBUTTONDOWN || LOWORD(lParam) == WM_CONTEXTMENU)
        call(handlers_.trayMenu);
      return TRUE;
    default:
      return FALSE;
  }
}

void Win32MainDialog::onCommand(int id, int code) {
  switch (id) {
    case IDOK:  // the Exit button, or Enter
      call(handlers_.exit);
      return;
    case IDCANCEL:  // Escape
      call(handlers_.close);
      return;
    case kStartStopButton:
      if (code == BN_CLICKED) call(handlers_.startStop);
      return;
    case kBrowseButton:
      if (code == BN_CLICKED) call(handlers_.browse);
      return;
    case kRecordToFileCheck:
      if (code == BN_CLICKED) call(handlers_.recordToFile);
      return;
    case kLoopbackRadio:
      if (code == BN_CLICKED) call(handlers_.loopbackMode);
      return;
    case kDeviceRadio:
      if (code == BN_CLICKED) call(handlers_.deviceMode);
      return;
    case kDeviceList:
      if (code == LBN_SELCHANGE) call(handlers_.deviceSelectionChanged);
      return;
    case TW_COMMAND_TRAY_RESTORE:
    case TW_COMMAND_TRAY_STATUS:
    case TW_COMMAND_TRAY_EXIT:
    case TW_COMMAND_TRAY_TRUSTED:
      if (handlers_.command) handlers_.command(id);
      return;
    default:
      return;
  }
}

void Win32MainDialog::appendAboutMenuItem(std::string_view text) {
  HMENU menu = ::GetSystemMenu(window_, FALSE);
  if (menu == nullptr || text.empty()) return;
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, TW_COMMAND_ABOUT, wide(text).c_str());
}

void Win32MainDialog::setText(int id, std::string_view text) {
  ::SetDlgItemTextW(window_, id, wide(text).c_str());
}

std::string Win32MainDialog::text(int id) const {
  return windowText(item(id));
}

void Win32MainDialog::setEnabled(int id, bool enabled) {
  if (HWND control = item(id)) ::EnableWindow(control, enabled ? TRUE : FALSE);
}

bool Win32MainDialog::isEnabled(int id) const {
  HWND control = item(id);
  return control == nullptr || ::IsWindowEnabled(control) != FALSE;
}

void Win32MainDialog::setChecked(int id, bool checked) {
  ::CheckDlgButton(window_, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool Win32MainDialog::isChecked(int id) const {
  return ::IsDlgButtonChecked(window_, id) == BST_CHECKED;
}

void Win32MainDialog::listReset(int id) {
  ::SendDlgItemMessageW(window_, id, LB_RESETCONTENT, 0, 0);
}

void Win32MainDialog::listAdd(int id, std::string_view line) {
  // The lists have no LBS_SORT: lines stay in the order they are added.
  std::wstring text = wide(line);
  ::SendDlgItemMessageW(window_, id, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

int Win32MainDialog::listCount(int id) const {
  LRESULT count = ::SendDlgItemMessageW(window_, id, LB_GETCOUNT, 0, 0);
  return count > 0 ? static_cast<int>(count) : 0;
}

std::string Win32MainDialog::listText(int id, int index) const {
  if (index < 0 || index >= listCount(id)) return {};
  LRESULT length = ::SendDlgItemMessageW(window_, id, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  LRESULT got = ::SendDlgItemMessageW(window_, id, LB_GETTEXT, static_cast<WPARAM>(index),
                                      reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return narrowed(text);
}

void Win32MainDialog::listSetSelection(int id, int index) {
  // LB_SETCURSEL sends no LBN_SELCHANGE: the program's choice is not the user's.
  WPARAM line =
      index >= 0 && index < listCount(id) ? static_cast<WPARAM>(index) : static_cast<WPARAM>(-1);
  ::SendDlgItemMessageW(window_, id, LB_SETCURSEL, line, 0);
}

int Win32MainDialog::listSelection(int id) const {
  LRESULT line = ::SendDlgItemMessageW(window_, id, LB_GETCURSEL, 0, 0);
  return line == LB_ERR ? -1 : static_cast<int>(line);
}

void Win32MainDialog::messageBox(std::string_view text, std::string_view caption) {
  // Some texts carry their own line end; the box shows none.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string_view shownCaption = caption.empty() ? kAppName : caption;
  // Also a trace line, as the headless window writes it.
  debugOutput(std::string(shownCaption) + ": " + std::string(text));
  std::wstring boxText = wide(text);
  std::wstring boxCaption = wide(shownCaption);
  DWORD self = ::GetCurrentThreadId();
  if (self == thread_) {
    // Owned by the window while it is on screen, centred on it; on its own otherwise.
    ::MessageBoxW(visible() ? window_ : nullptr, boxText.c_str(), boxCaption.c_str(), MB_OK);
    return;
  }
  // Another thread: a box of its own, not owned by the window (an owner on another thread would
  // tie the two threads' input together), so the window and the tray stay usable meanwhile.
  {
    std::lock_guard<std::mutex> hold(boxesLock_);
    if (abandoned_) return;
    boxThreads_.insert(self);
  }
  ::MessageBoxW(nullptr, boxText.c_str(), boxCaption.c_str(), MB_OK | MB_SETFOREGROUND);
  std::lock_guard<std::mutex> hold(boxesLock_);
  boxThreads_.erase(self);
}

void Win32MainDialog::abandonMessageBoxes() {
  std::lock_guard<std::mutex> hold(boxesLock_);
  abandoned_ = true;
  // A box still being made at this moment is missed: its thread then waits for the user.
  for (DWORD thread : boxThreads_) ::EnumThreadWindows(thread, closeBox, 0);
}

}  // namespace tw
