// Looks at the windowed program's windows from another process under wine, as a user's tools
// would: finds a top-level dialog by its caption, lists its controls, sends it commands.
//
//   window_probe find WHICH SECONDS      waits for the dialog; prints "id class text" lines
//   window_probe command WHICH ID        posts WM_COMMAND ID to it
//   window_probe click WHICH ID          clicks its control ID (BM_CLICK, posted)
//   window_probe gone WHICH SECONDS      waits until no such dialog is on screen
//   window_probe syscommand WHICH ID     posts WM_SYSCOMMAND ID to it (a system menu item)
//   window_probe list WHICH ID           prints the lines of its list box ID
//   window_probe select WHICH ID LINE    makes LINE current in list box ID, as a click would
//   window_probe settle WHICH SECONDS    answers the message boxes that come up (OK) until
//                                        dialog WHICH is on screen; prints each box's text
//
// WHICH is a dialog's caption, "CAPTION#ID" for the one with control ID, or "CAPTION!ID" for
// one without it (a message box with the same caption as the main window).
//
// Exit status 0 when the condition held, 1 when it did not within the time given, 2 on a usage
// error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

struct Which {
  std::wstring caption;
  int control = 0;   // 0: any
  bool with = true;  // with the control, or without it
  HWND found = nullptr;
};

BOOL CALLBACK matchDialog(HWND window, LPARAM context) {
  auto* which = reinterpret_cast<Which*>(context);
  wchar_t className[16] = {};
  wchar_t caption[256] = {};
  ::GetClassNameW(window, className, 16);
  ::GetWindowTextW(window, caption, 256);
  if (std::wcscmp(className, L"#32770") != 0 || which->caption != caption) return TRUE;
  if (which->control != 0 && (::GetDlgItem(window, which->control) != nullptr) != which->with)
    return TRUE;
  which->found = window;
  return FALSE;
}

Which parseWhich(const std::wstring& text) {
  Which which;
  size_t mark = text.find_last_of(L"#!");
  which.caption = text.substr(0, mark);
  if (mark != std::wstring::npos) {
    which.control = std::wcstol(text.c_str() + mark + 1, nullptr, 10);
    which.with = text[mark] == L'#';
  }
  return which;
}

HWND findDialog(const std::wstring& text) {
  Which which = parseWhich(text);
  ::EnumWindows(matchDialog, reinterpret_cast<LPARAM>(&which));
  return which.found;
}

// The text of a message box: its static control without an identifier of its own.
std::wstring boxText(HWND box) {
  wchar_t text[512] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 512);
  return text;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

std::wstring wide(const char* text) {
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), length);
  out.resize(wcslen(out.c_str()));
  return out;
}

BOOL CALLBACK printChild(HWND child, LPARAM) {
  wchar_t className[64] = {};
  ::GetClassNameW(child, className, 64);
  wchar_t text[256] = {};
  ::GetWindowTextW(child, text, 256);
  std::printf("%d %s %s\n", ::GetDlgCtrlID(child), utf8(className).c_str(), utf8(text).c_str());
  return TRUE;
}

// Polls for the condition until it holds or the time is up: another process's windows give no
// event to wait on.
template <typename Condition>
bool waitFor(double seconds, Condition holds) {
  ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (holds()) return true;
    if (::GetTickCount64() > deadline) return false;
    ::Sleep(50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string what = argv[1];
  std::wstring caption = wide(argv[2]);
  if (what == "find" && argc == 4) {
    HWND dialog = nullptr;
    if (!waitFor(std::atof(argv[3]), [&] {
          dialog = findDialog(caption);
          return dialog != nullptr && ::IsWindowVisible(dialog);
        }))
      return 1;
    ::EnumChildWindows(dialog, printChild, 0);
    return 0;
  }
  if (what == "gone" && argc == 4)
    return waitFor(std::atof(argv[3]),
                   [&] {
                     HWND dialog = findDialog(caption);
                     return dialog == nullptr || !::IsWindowVisible(dialog);
                   })
               ? 0
               : 1;
  if (what == "settle" && argc == 4) {
    // Until the dialog is on screen (its initialisation is through), every box that comes up
    // meanwhile is answered.
    Which boxes = parseWhich(caption);
    std::wstring boxWhich = boxes.caption + L"!" + std::to_wstring(boxes.control);
    bool settled = waitFor(std::atof(argv[3]), [&] {
      HWND main = findDialog(caption);
      if (main != nullptr && ::IsWindowVisible(main)) return true;
      if (HWND box = findDialog(boxWhich); box != nullptr && ::IsWindowVisible(box)) {
        std::printf("box: %s\n", utf8(boxText(box)).c_str());
        std::fflush(stdout);
        ::SendMessageW(box, WM_COMMAND, IDOK, 0);
        waitFor(10, [&] { return !::IsWindow(box); });
      }
      return false;
    });
    return settled ? 0 : 1;
  }
  HWND dialog = findDialog(caption);
  if (dialog == nullptr) return 1;
  if (what == "command" && argc == 4) {
    ::PostMessageW(dialog, WM_COMMAND, static_cast<WPARAM>(std::atoi(argv[3])), 0);
    return 0;
  }
  if (what == "syscommand" && argc == 4) {
    ::PostMessageW(dialog, WM_SYSCOMMAND, static_cast<WPARAM>(std::atoi(argv[3])), 0);
    return 0;
  }
  if (what == "list" && argc == 4) {
    HWND list = ::GetDlgItem(dialog, std::atoi(argv[3]));
    if (list == nullptr) return 1;
    LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      wchar_t text[512] = {};
      if (::SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0) >= 512) continue;
      ::SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      std::printf("%s\n", utf8(text).c_str());
    }
    return 0;
  }
  if (what == "select" && argc == 5) {
    int id = std::atoi(argv[3]);
    HWND list = ::GetDlgItem(dialog, id);
    if (list == nullptr) return 1;
    ::SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(std::atoi(argv[4])), 0);
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(list));
    return 0;
  }
  if (what == "click" && argc == 4) {
    HWND control = ::GetDlgItem(dialog, std::atoi(argv[3]));
    if (control == nullptr) return 1;
    ::PostMessageW(control, BM_CLICK, 0, 0);
    return 0;
  }
  if (what == "style" && argc == 3) {
    RECT client{};
    ::GetClientRect(dialog, &client);
    LONG_PTR style = ::GetWindowLongPtrW(dialog, GWL_STYLE);
    std::printf("style %#lx client %ldx%ld\n", static_cast<unsigned long>(style), client.right,
                client.bottom);
    return 0;
  }
  return 2;
}
