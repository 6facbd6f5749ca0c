#include "app/win32/dialogs.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "access/admission.h"
#include "access/client_list.h"
#include "app/win32/main_dialog.h"
#include "app/win32/resource_ids.h"
#include "app/win32/window_data.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

HINSTANCE module() {
  return ::GetModuleHandleW(nullptr);
}

// Icon 128 in the caption of a dialog of ours (shared: the system keeps one copy).
void setCaptionIcon(HWND dialog) {
  auto icon =
      ::LoadImageW(module(), MAKEINTRESOURCEW(TW_ICON_APP), IMAGE_ICON,
                   ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  ::SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

// Closes a modal dialog on OK, Escape and the close box.
bool endsDialog(HWND dialog, UINT message, WPARAM wParam) {
  if ((message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) ||
      message == WM_CLOSE) {
    ::EndDialog(dialog, IDOK);
    return true;
  }
  return false;
}

INT_PTR CALLBACK aboutProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    setCaptionIcon(dialog);
    return TRUE;
  }
  return endsDialog(dialog, message, wParam) ? TRUE : FALSE;
}

struct StatusTexts {
  std::wstring host, client;
};

INT_PTR CALLBACK statusProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    setCaptionIcon(dialog);
    const auto* texts = fromInteger<const StatusTexts*>(lParam);
    ::SetDlgItemTextW(dialog, TW_CONTROL_STATUS_HOST, texts->host.c_str());
    ::SetDlgItemTextW(dialog, TW_CONTROL_STATUS_CLIENT, texts->client.c_str());
    return TRUE;
  }
  return endsDialog(dialog, message, wParam) ? TRUE : FALSE;
}

INT_PTR CALLBACK adapterProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    setCaptionIcon(dialog);
    auto* logic = fromInteger<SelIP*>(lParam);
    HWND list = ::GetDlgItem(dialog, TW_CONTROL_ADAPTER_LIST);
    for (const std::string& line : logic->lines()) {
      std::wstring text = widened(line);
      ::SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    // The first line is current; that is no selection change.
    ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(logic->initialSelection()), 0);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wParam) == TW_CONTROL_ADAPTER_LIST &&
      HIWORD(wParam) == LBN_SELCHANGE) {
    auto* logic = fromInteger<SelIP*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    LRESULT line = ::SendDlgItemMessageW(dialog, TW_CONTROL_ADAPTER_LIST, LB_GETCURSEL, 0, 0);
    if (logic != nullptr && line != LB_ERR) logic->onSelChange(static_cast<int>(line));
    return TRUE;
  }
  return endsDialog(dialog, message, wParam) ? TRUE : FALSE;
}

// The trusted-devices window's state while it is open.
struct TrustedDevices {
  ClientListFile file{ClientListFile::defaultPath()};
  std::vector<std::string> ids;  // line i of the list stands for the entry with ids[i]
};

void warn(HWND dialog, const std::string& text) {
  ::MessageBoxW(dialog, widened(text).c_str(), L"Trusted devices", MB_OK | MB_ICONWARNING);
}

void reloadTrusted(HWND dialog, TrustedDevices& state) {
  ClientList list;
  std::string error;
  if (!state.file.load(list, error)) {
    list = ClientList();
    warn(dialog, "The list cannot be read: " + error);
  }
  HWND box = ::GetDlgItem(dialog, TW_CONTROL_TRUSTED_LIST);
  ::SendMessageW(box, LB_RESETCONTENT, 0, 0);
  state.ids.clear();
  LONG widest = 0;
  HDC context = ::GetDC(box);
  HGDIOBJ font =
      ::SelectObject(context, fromInteger<HGDIOBJ>(::SendMessageW(box, WM_GETFONT, 0, 0)));
  for (const TrustedClient& entry : list.entries()) {
    std::wstring line = widened(describeClient(entry));
    ::SendMessageW(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    state.ids.push_back(entry.id);
    SIZE size{};
    ::GetTextExtentPoint32W(context, line.c_str(), static_cast<int>(line.size()), &size);
    widest = std::max(widest, size.cx);
  }
  ::SelectObject(context, font);
  ::ReleaseDC(box, context);
  // Long lines scroll sideways.
  ::SendMessageW(box, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest) + 8, 0);
  ::EnableWindow(::GetDlgItem(dialog, TW_CONTROL_TRUSTED_FORGET), FALSE);
}

void forgetChosen(HWND dialog, TrustedDevices& state) {
  LRESULT line = ::SendDlgItemMessageW(dialog, TW_CONTROL_TRUSTED_LIST, LB_GETCURSEL, 0, 0);
  if (line == LB_ERR || static_cast<size_t>(line) >= state.ids.size()) return;
  const std::string id = state.ids[static_cast<size_t>(line)];
  // Asked first, No the default: Enter in the box forgets nothing.
  std::string name = "this device";
  {
    ClientList shown;
    std::string error;
    if (state.file.load(shown, error))
      for (const TrustedClient& entry : shown.entries())
        if (entry.id == id && !entry.name.empty()) name = oneLineName(entry.name);
  }
  const std::wstring question =
      widened("Forget " + name + "? It will have to be allowed again before it can use this PC.");
  if (::MessageBoxW(dialog, question.c_str(), L"Forget device",
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
    return;
  {
    // Read afresh: the command line or the server may have changed it since.
    ClientList current;
    std::string error;
    const KeyFileLock hold = state.file.lock();
    if (!state.file.load(current, error)) return;
    std::erase_if(current.entries(), [&](const TrustedClient& e) { return e.id == id; });
    if (!state.file.save(current, error)) warn(dialog, "The list cannot be written: " + error);
  }
  reloadTrusted(dialog, state);
}

INT_PTR CALLBACK trustedProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    setCaptionIcon(dialog);
    reloadTrusted(dialog, *fromInteger<TrustedDevices*>(lParam));
    return TRUE;
  }
  auto* state = fromInteger<TrustedDevices*>(::GetWindowLongPtrW(dialog, DWLP_USER));
  if (state != nullptr && message == WM_COMMAND) {
    if (LOWORD(wParam) == TW_CONTROL_TRUSTED_LIST && HIWORD(wParam) == LBN_SELCHANGE) {
      LRESULT line = ::SendDlgItemMessageW(dialog, TW_CONTROL_TRUSTED_LIST, LB_GETCURSEL, 0, 0);
      ::EnableWindow(::GetDlgItem(dialog, TW_CONTROL_TRUSTED_FORGET), line != LB_ERR);
      return TRUE;
    }
    if (LOWORD(wParam) == TW_CONTROL_TRUSTED_FORGET && HIWORD(wParam) == BN_CLICKED) {
      forgetChosen(dialog, *state);
      return TRUE;
    }
  }
  return endsDialog(dialog, message, wParam) ? TRUE : FALSE;
}

}  // namespace

Win32TrayIcon::~Win32TrayIcon() {
  remove();
  if (icon_ != nullptr) ::DestroyIcon(icon_);
}

void Win32TrayIcon::add() {
  if (shown_) return;
  if (icon_ == nullptr)
    icon_ = static_cast<HICON>(::LoadImageW(module(), MAKEINTRESOURCEW(TW_ICON_APP), IMAGE_ICON,
                                            ::GetSystemMetrics(SM_CXSMICON),
                                            ::GetSystemMetrics(SM_CYSMICON), 0));
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_();
  data.uID = 1;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = Win32MainDialog::kTrayMessage;
  data.hIcon = icon_;
  wcsncpy(data.szTip, L"Tidewhisper", sizeof(data.szTip) / sizeof(data.szTip[0]) - 1);
  // A shell without a notification area refuses it: the program runs without the icon.
  shown_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void Win32TrayIcon::remove() {
  if (!shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_();
  data.uID = 1;
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  shown_ = false;
}

void Win32TrayIcon::showMenu() {
  HWND window = window_();
  POINT cursor{};
  ::GetCursorPos(&cursor);
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  ::AppendMenuW(menu, MF_STRING, TW_COMMAND_TRAY_RESTORE, L"Restore");
  ::AppendMenuW(menu, MF_STRING, TW_COMMAND_TRAY_STATUS, L"Status");
  ::AppendMenuW(menu, MF_STRING, TW_COMMAND_TRAY_TRUSTED, L"Trusted devices...");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, TW_COMMAND_TRAY_EXIT, L"Exit");
  // In the foreground first (also while hidden), so that a click elsewhere closes the menu.
  ::SetForegroundWindow(window);
  // Its bottom edge at the cursor, its left edge at the cursor's x, tracking the left button
  // (TPM_LEFTALIGN and TPM_LEFTBUTTON are the zero defaults).
  ::TrackPopupMenu(menu, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, window, nullptr);
  ::PostMessageW(window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

void runAboutDialog(HWND owner) {
  ::DialogBoxParamW(module(), MAKEINTRESOURCEW(TW_DIALOG_ABOUT), owner, aboutProcedure, 0);
}

void runStatusDialog(HWND owner, const std::string& hostText, const std::string& clientText) {
  StatusTexts texts{widened(hostText), widened(clientText)};
  ::DialogBoxParamW(module(), MAKEINTRESOURCEW(TW_DIALOG_STATUS), owner, statusProcedure,
                    reinterpret_cast<LPARAM>(&texts));
}

std::string dottedAddress(uint32_t address) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
  return text;
}

void Win32AdapterChooser::runModal(SelIP& logic) {
  ::DialogBoxParamW(module(), MAKEINTRESOURCEW(TW_DIALOG_SELECT_ADAPTER), owner_(),
                    adapterProcedure, reinterpret_cast<LPARAM>(&logic));
}

void runTrustedDevicesDialog(HWND owner) {
  TrustedDevices state;
  ::DialogBoxParamW(module(), MAKEINTRESOURCEW(TW_DIALOG_TRUSTED), owner, trustedProcedure,
                    reinterpret_cast<LPARAM>(&state));
}

// A fourth answer is one more line here; the window makes a button for each.
const Win32ConsentPrompt::Choice Win32ConsentPrompt::kChoices[] = {
    {ConsentAnswer::kAllow, L"&Allow", 50},
    {ConsentAnswer::kAllowListening, L"Allow &listening only", 84},
    {ConsentAnswer::kAllowOnce, L"Allow &once", 50},
    {ConsentAnswer::kDeny, L"&Deny", 50},
};
const size_t Win32ConsentPrompt::kChoiceCount = std::size(kChoices);

namespace {

// The buttons' place in dialog units: along the bottom edge, ending at the right margin, the last
// answer (Deny) rightmost.
constexpr int kButtonHeight = 14, kButtonGap = 4, kButtonTop = 57, kDialogWidth = 290, kMargin = 7;
constexpr UINT_PTR kTickTimer = 1;

}  // namespace

Win32ConsentPrompt::Win32ConsentPrompt(std::function<void(std::function<void()>)> post)
    : post_(std::move(post)) {
  window_ = ::CreateDialogParamW(module(), MAKEINTRESOURCEW(TW_DIALOG_CONSENT), nullptr, procedure,
                                 reinterpret_cast<LPARAM>(this));
}

Win32ConsentPrompt::~Win32ConsentPrompt() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    onAnswer_ = nullptr;
    question_ = 0;
  }
  if (window_ != nullptr) ::DestroyWindow(window_);
}

INT_PTR CALLBACK Win32ConsentPrompt::procedure(HWND window, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
  if (message == WM_INITDIALOG) ::SetWindowLongPtrW(window, DWLP_USER, lParam);
  auto* self = fromInteger<Win32ConsentPrompt*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;
  if (message == WM_INITDIALOG) self->window_ = window;
  return self->handle(message, wParam, lParam);
}

INT_PTR Win32ConsentPrompt::handle(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
  auto current = [this] {
    std::lock_guard<std::mutex> hold(lock_);
    return question_;
  };
  switch (message) {
    case WM_INITDIALOG: {
      setCaptionIcon(window_);
      HFONT font = fromInteger<HFONT>(::SendMessageW(window_, WM_GETFONT, 0, 0));
      int right = kDialogWidth - kMargin;
      for (size_t i = 0; i < kChoiceCount; ++i) right -= kChoices[i].width + kButtonGap;
      int left = right + kButtonGap;
      for (size_t i = 0; i < kChoiceCount; ++i) {
        RECT place{left, kButtonTop, left + kChoices[i].width, kButtonTop + kButtonHeight};
        left += kChoices[i].width + kButtonGap;
        ::MapDialogRect(window_, &place);
        bool isDefault = kChoices[i].answer == ConsentAnswer::kDeny;
        HWND button = ::CreateWindowExW(
            0, L"BUTTON", kChoices[i].text,
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
            place.left, place.top, place.right - place.left, place.bottom - place.top, window_,
            fromInteger<HMENU>(static_cast<INT_PTR>(TW_CONTROL_CONSENT_FIRST_ANSWER + i)), module(),
            nullptr);
        ::SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (isDefault) ::SendMessageW(window_, DM_SETDEFID, TW_CONTROL_CONSENT_FIRST_ANSWER + i, 0);
      }
      return FALSE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wParam);
      if (id == IDCANCEL || id == IDOK) {  // Escape; Enter clicks the default button, Deny
        answer(current(), ConsentAnswer::kDeny);
        return TRUE;
      }
      size_t index = static_cast<size_t>(id - TW_CONTROL_CONSENT_FIRST_ANSWER);
      if (id >= TW_CONTROL_CONSENT_FIRST_ANSWER && index < kChoiceCount &&
          HIWORD(wParam) == BN_CLICKED)
        answer(current(), kChoices[index].answer);
      return TRUE;
    }
    case WM_CLOSE:
      answer(current(), ConsentAnswer::kDeny);
      return TRUE;
    case WM_TIMER:
      if (wParam == kTickTimer) {
        if (secondsLeft_ > 0) --secondsLeft_;
        showTimeLeft();
      }
      return TRUE;
    default:
      return FALSE;
  }
}

void Win32ConsentPrompt::showTimeLeft() {
  std::wstring text = L"Denied in " + std::to_wstring(secondsLeft_) + L" s if no one answers.";
  ::SetDlgItemTextW(window_, TW_CONTROL_CONSENT_TIME, text.c_str());
}

void Win32ConsentPrompt::ask(const ConsentRequest& request,
                             std::function<void(ConsentAnswer)> onAnswer) {
  uint64_t question = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    question = ++last_;
    question_ = question;
    onAnswer_ = std::move(onAnswer);
  }
  std::wstring text = widened(request.text());
  post_([this, text, question] {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (question_ != question) return;  // withdrawn before it could be shown
    }
    ::SetDlgItemTextW(window_, TW_CONTROL_CONSENT_TEXT, text.c_str());
    // The admission's own limit ends the question; the window counts it down.
    secondsLeft_ = static_cast<int>(Admission::kPromptTimeout.count());
    showTimeLeft();
    ::SetTimer(window_, kTickTimer, 1000, nullptr);
    HWND deny =
        ::GetDlgItem(window_, static_cast<int>(TW_CONTROL_CONSENT_FIRST_ANSWER + kChoiceCount - 1));
    for (size_t i = 0; i < kChoiceCount; ++i)
      if (kChoices[i].answer == ConsentAnswer::kDeny)
        deny = ::GetDlgItem(window_, static_cast<int>(TW_CONTROL_CONSENT_FIRST_ANSWER + i));
    ::ShowWindow(window_, SW_SHOW);
    ::SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::SetForegroundWindow(window_);
    ::SendMessageW(window_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(deny), TRUE);
  });
}

void Win32ConsentPrompt::answer(uint64_t question, ConsentAnswer given) {
  std::function<void(ConsentAnswer)> onAnswer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (question == 0 || question != question_) return;
    question_ = 0;
    onAnswer = std::move(onAnswer_);
    onAnswer_ = nullptr;
  }
  ::KillTimer(window_, kTickTimer);
  ::ShowWindow(window_, SW_HIDE);
  if (onAnswer) onAnswer(given);
}

void Win32ConsentPrompt::withdraw() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    question_ = 0;
    onAnswer_ = nullptr;
  }
  post_([this] {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (question_ != 0) return;  // a new question came meanwhile
    }
    ::KillTimer(window_, kTickTimer);
    ::ShowWindow(window_, SW_HIDE);
  });
}

}  // namespace tw
