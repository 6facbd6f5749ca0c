// A window of the test's own for the end-to-end test: a multi-line EDIT control that takes the
// focus and writes to stdout, one line each, what reaches it: "ready" once it has the focus,
// "key down|up vk=0xNN scan=0xNN" and "char U+NNNN" for its keyboard messages,
// "mouse 0xNNNN at X,Y" for its pointer messages (WM_MOUSEMOVE, the left and right buttons; X,Y
// in its client area, where "cursor at X,Y" says the pointer starts), "wheel N" for WM_MOUSEWHEEL,
// and "text: ..." with its whole content after every change (printable ASCII as it is, every other
// UTF-16 unit as \uNNNN). It ends on WM_CLOSE, or by itself after the seconds its one argument
// gives (default 120).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HWND edit = nullptr;
WNDPROC editProcedure = nullptr;

void writeLine(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::string escaped(const std::wstring& text) {
  std::string out;
  for (wchar_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != L'\\') {
      out += static_cast<char>(unit);
    } else {
      char code[8];
      std::snprintf(code, sizeof(code), "\\u%04X", static_cast<unsigned>(unit));
      out += code;
    }
  }
  return out;
}

LRESULT CALLBACK watchedEdit(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  char line[64];
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      std::snprintf(line, sizeof(line), "key %s vk=0x%02X scan=0x%02X",
                    message == WM_KEYDOWN || message == WM_SYSKEYDOWN ? "down" : "up",
                    static_cast<unsigned>(wParam), static_cast<unsigned>((lParam >> 16) & 0xFF));
      writeLine(line);
      break;
    case WM_CHAR:
      std::snprintf(line, sizeof(line), "char U+%04X", static_cast<unsigned>(wParam));
      writeLine(line);
      break;
    case WM_MOUSEWHEEL:
      std::snprintf(line, sizeof(line), "wheel %d",
                    static_cast<int>(GET_WHEEL_DELTA_WPARAM(wParam)));
      writeLine(line);
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEMOVE:
      std::snprintf(line, sizeof(line), "mouse 0x%04X at %d,%d", message,
                    static_cast<int>(static_cast<short>(LOWORD(lParam))),
                    static_cast<int>(static_cast<short>(HIWORD(lParam))));
      writeLine(line);
      break;
    default:
      break;
  }
  return ::CallWindowProcW(editProcedure, window, message, wParam, lParam);
}

LRESULT CALLBACK probeWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == EN_CHANGE && reinterpret_cast<HWND>(lParam) == edit) {
        std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(edit)) + 1, L'\0');
        text.resize(static_cast<size_t>(
            ::GetWindowTextW(edit, text.data(), static_cast<int>(text.size()))));
        writeLine("text: " + escaped(text));
      }
      return 0;
    case WM_TIMER:
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = probeWindow;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"TidewhisperEditProbe";
  ::RegisterClassW(&windowClass);
  HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"Edit probe", WS_OVERLAPPEDWINDOW,
                                  0, 0, 400, 300, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) {
    writeLine("no window");
    return 1;
  }
  edit = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN, 0,
                           0, 400, 300, window, nullptr, windowClass.hInstance, nullptr);
  editProcedure = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watchedEdit)));
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  ::SetFocus(edit);
  ::SetTimer(window, 1, static_cast<UINT>(seconds) * 1000, nullptr);
  // The pointer over the middle of the control, where the client's motion starts.
  POINT middle{200, 150};
  ::ClientToScreen(edit, &middle);
  ::SetCursorPos(middle.x, middle.y);
  POINT cursor{};
  ::GetCursorPos(&cursor);
  ::ScreenToClient(edit, &cursor);
  char line[64];
  std::snprintf(line, sizeof(line), "cursor at %d,%d", static_cast<int>(cursor.x),
                static_cast<int>(cursor.y));
  writeLine(line);
  writeLine(::GetFocus() == edit ? "ready" : "no focus");
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
