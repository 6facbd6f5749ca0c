// Power, programs, the session and notifications over Win32.
#include <windows.h>
// (after windows.h, whose types they need)
#include <powrprof.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <filesystem>

#include "platform/debug_log.h"
#include "platform/system_services.h"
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

class UnwatchedSession : public SessionWatch {
 public:
  bool start(std::function<void(SessionState)> /*changed*/) override {
    debugOutput("The session's lock state is not followed in this build\n");
    return false;
  }
};

// Windows has no notification service that a console program can answer through; the consent
// prompt and the shutdown notice have no desktop notification here.
class NoNotifications : public Notifications {
 public:
  bool available() override { return false; }
  uint32_t show(const std::string& /*summary*/, const std::string& /*body*/,
                const std::vector<Action>& /*actions*/, int /*timeoutMs*/,
                Handler /*handler*/) override {
    return 0;
  }
  void close(uint32_t /*id*/) override {}
};

}  // namespace

std::unique_ptr<Power> makePower() {
  return std::make_unique<Win32Power>();
}

std::unique_ptr<SessionWatch> makeSessionWatch() {
  return std::make_unique<UnwatchedSession>();
}

std::unique_ptr<ProgramLauncher> makeProgramLauncher() {
  return std::make_unique<Win32ProgramLauncher>();
}

std::unique_ptr<Notifications> makeNotifications() {
  return std::make_unique<NoNotifications>();
}

}  // namespace tw
