// Power, programs, the session and notifications over Win32.
#include <windows.h>
// (after windows.h, whose types they need)
#include <powrprof.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wtsapi32.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/debug_log.h"
#include "platform/system_services.h"
#include "platform/win32/session_changes.h"
#include "platform/win32/wide_text.h"

namespace tw {
namespace {

// The shutdown privilege, which a process has but must switch on before it may shut down.
bool enableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool done =
      ::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid) &&
      ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      ::GetLastError() == ERROR_SUCCESS;
  ::CloseHandle(token);
  return done;
}

class Win32Power : public Power {
 public:
  bool powerOffAfter(std::chrono::seconds delay) override {
    if (!enableShutdownPrivilege()) debugOutput("Power-off: the shutdown privilege was refused\n");
    // No message, programs not forced closed, no restart.
    if (::InitiateSystemShutdownExW(nullptr, nullptr, static_cast<DWORD>(delay.count()), FALSE,
                                    FALSE, SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED))
      return true;
    debugPrintf("Power-off refused: error %lu\n", ::GetLastError());
    return false;
  }
  bool cancelPowerOff() override { return ::AbortSystemShutdownW(nullptr) != FALSE; }
  // Sleep and hibernation forced, with wake-up events off.
  bool suspend() override { return ::SetSuspendState(FALSE, TRUE, TRUE) != FALSE; }
  bool hibernate() override { return ::SetSuspendState(TRUE, TRUE, TRUE) != FALSE; }
};

class Win32Program : public StartedProgram {
 public:
  explicit Win32Program(HANDLE process) : process_(process) {}
  ~Win32Program() override { ::CloseHandle(process_); }
  Win32Program(const Win32Program&) = delete;
  Win32Program& operator=(const Win32Program&) = delete;
  bool running() override { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

 private:
  HANDLE process_;
};

// Programs are named by the path of their executable on Windows.
class Win32ProgramLauncher : public ProgramLauncher {
 public:
  std::string findMediaPlayer() override {
    // The program the user's associations open .mp3 files with.
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    if (::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L".mp3", L"open", path, &length) ==
        S_OK)
      return narrowed(path);
    debugOutput("No program is associated with .mp3 files: no media player\n");
    return {};
  }
  std::string findMediaCenter() override {
    const char* root = std::getenv("SystemRoot");
    if (root != nullptr) {
      std::string path = std::string(root) + "\\ehome\\ehshell.exe";
      std::error_code error;
      if (std::filesystem::exists(path, error)) return path;
    }
    debugOutput("No media center is installed\n");
    return {};
  }
  std::unique_ptr<StartedProgram> launch(const char* id) override {
    if (id == nullptr || id[0] == '\0') {
      debugOutput("No program to start\n");
      return nullptr;
    }
    const std::wstring file = widened(id);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
      debugPrintf("Cannot start %s: error %lu\n", id, ::GetLastError());
      return nullptr;
    }
    if (info.hProcess == nullptr) return nullptr;
    return std::make_unique<Win32Program>(info.hProcess);
  }
};

// The head of WTSINFOEXW at level 1 (Windows 8 and later), which mingw's headers lack: the level,
// then the session's id, its connect state and its flags.
constexpr int kSessionInfoEx = 25;     // WTSSessionInfoEx
constexpr LONG kSessionStateLock = 0;  // WTS_SESSIONSTATE_LOCK
struct SessionInfoExLevel1Head {
  ULONG sessionId;
  LONG connectState;
  LONG sessionFlags;
};
struct SessionInfoExHead {
  DWORD level;
  alignas(8) SessionInfoExLevel1Head data;  // the union after the level holds a LARGE_INTEGER
};

// Our session's state as the session service tells it now: `known` with what the service can
// tell put in (whether the session is in front; whether it is locked, from Windows 8 on).
SessionState querySession(SessionState known) {
  WTS_CONNECTSTATE_CLASS* connect = nullptr;
  DWORD bytes = 0;
  if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSConnectState,
                                    reinterpret_cast<LPWSTR*>(&connect), &bytes) &&
      connect != nullptr && bytes >= sizeof(*connect))
    known.active = *connect == WTSActive;
  if (connect != nullptr) ::WTSFreeMemory(connect);
  SessionInfoExHead* info = nullptr;
  if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                    static_cast<WTS_INFO_CLASS>(kSessionInfoEx),
                                    reinterpret_cast<LPWSTR*>(&info), &bytes) &&
      info != nullptr && bytes >= sizeof(SessionInfoExHead) && info->level == 1)
    known.locked = info->data.sessionFlags == kSessionStateLock;
  if (info != nullptr) ::WTSFreeMemory(info);
  return known;
}

// The session's lock state and whether it is in front, from the session service's
// notifications to a message-only window of the watch's own thread: one that no desktop lists,
// so that it is there without a desktop and the WM_CLOSE that taskkill sends the program's
// top-level windows never reaches it (it would take none: that is the close path's).
class Win32SessionWatch : public SessionWatch {
 public:
  ~Win32SessionWatch() override {
    if (!thread_.joinable()) return;
    ::PostMessageW(window_, kQuitMessage, 0, 0);
    thread_.join();
  }

  bool start(std::function<void(SessionState)> changed) override {
    changed_ = std::move(changed);
    std::unique_lock<std::mutex> hold(lock_);
    thread_ = std::thread([this] { run(); });
    started_.wait(hold, [this] { return outcome_ != Outcome::kPending; });
    if (outcome_ == Outcome::kStarted) return true;
    thread_.join();
    return false;
  }

 private:
  static constexpr UINT kQuitMessage = WM_APP + 1;
  enum class Outcome { kPending, kStarted, kFailed };
  // The watch whose thread this is: the window procedure runs on that thread only.
  static thread_local Win32SessionWatch* current;

  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Win32SessionWatch* self = current;
    switch (message) {
      case WM_WTSSESSION_CHANGE:
        if (self != nullptr) self->sessionChanged(wParam);
        return 0;
      case WM_CLOSE:
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  void finishStart(Outcome outcome) {
    std::lock_guard<std::mutex> hold(lock_);
    outcome_ = outcome;
    started_.notify_all();
  }

  void run() {
    current = this;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TidewhisperSessionWatch";
    (void)::RegisterClassW(&windowClass);
    window_ = ::CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, windowClass.hInstance, nullptr);
    if (window_ == nullptr) {
      debugPrintf("The session is not followed: no window for its notifications (error %lu)\n",
                  ::GetLastError());
      finishStart(Outcome::kFailed);
      return;
    }
    if (!::WTSRegisterSessionNotification(window_, NOTIFY_FOR_THIS_SESSION)) {
      debugPrintf("The session is not followed: the session service refused (error %lu)\n",
                  ::GetLastError());
      ::DestroyWindow(window_);
      finishStart(Outcome::kFailed);
      return;
    }
    // What the service cannot tell counts as in front and unlocked.
    state_ = querySession(SessionState{});
    changed_(state_);
    finishStart(Outcome::kStarted);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.hwnd == window_ && message.message == kQuitMessage) break;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::WTSUnRegisterSessionNotification(window_);
    ::DestroyWindow(window_);
  }

  void sessionChanged(WPARAM event) {
    // The event's news, and for a connection's change the service's own answer where it gives
    // one (an event may have been missed meanwhile). A lock or unlock is the news itself.
    SessionState next = sessionAfter(state_, event);
    if (event != WTS_SESSION_LOCK && event != WTS_SESSION_UNLOCK) next = querySession(next);
    if (next == state_) return;
    state_ = next;
    changed_(state_);
  }

  std::function<void(SessionState)> changed_;
  std::mutex lock_;
  std::condition_variable started_;
  Outcome outcome_ = Outcome::kPending;  // under lock_
  HWND window_ = nullptr;
  SessionState state_;  // the watch's thread only
  std::thread thread_;
};

thread_local Win32SessionWatch* Win32SessionWatch::current = nullptr;

// No notification service that a program without a window of its own can answer through: the
// notice goes to the debug output, and no action is ever chosen.
class DebugLineNotifications : public Notifications {
 public:
  bool available() override { return false; }
  uint32_t show(const std::string& summary, const std::string& body,
                const std::vector<Action>& /*actions*/, int /*timeoutMs*/,
                Handler /*handler*/) override {
    debugPrintf("Notice: %s%s%s\n", summary.c_str(), body.empty() ? "" : ": ", body.c_str());
    return 0;
  }
  void close(uint32_t /*id*/) override {}
};

}  // namespace

SessionState sessionAfter(SessionState state, uintptr_t event) {
  switch (event) {
    case WTS_SESSION_LOCK:
      state.locked = true;
      break;
    case WTS_SESSION_UNLOCK:
      state.locked = false;
      break;
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      state.active = true;
      break;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      state.active = false;
      break;
    default:
      break;
  }
  return state;
}

std::unique_ptr<Power> makePower() {
  return std::make_unique<Win32Power>();
}

std::unique_ptr<SessionWatch> makeSessionWatch() {
  return std::make_unique<Win32SessionWatch>();
}

std::unique_ptr<ProgramLauncher> makeProgramLauncher() {
  return std::make_unique<Win32ProgramLauncher>();
}

std::unique_ptr<Notifications> makeNotifications() {
  return std::make_unique<DebugLineNotifications>();
}

}  // namespace tw
