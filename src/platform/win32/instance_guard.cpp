// The single-instance guard on Windows: a named mutex in the machine-wide namespace, created
// unowned and never waited on; only its existence matters. The system drops it with the last
// handle, when the process ends however it ends.
#include "platform/instance_guard.h"

#include <windows.h>

namespace tw {
namespace {

constexpr const char* kMutexName = "Global\\{EC856DC9-D080-47f3-A4EE-1A3A4C0F3D8F}";

}  // namespace

std::string InstanceGuard::defaultFolder(const char* /*runtimeDir*/, const char* /*cacheHome*/,
                                         const char* /*home*/, unsigned /*uid*/,
                                         std::string& error) {
  error = "the guard is a named mutex, not a file";
  return {};
}

// `name` and `folder` name a lock file on POSIX; here one mutex name serves every copy of the
// program, so two runs with other folders (as tests make) still see each other.
InstanceGuard::InstanceGuard(const std::string& /*name*/, const std::string& /*folder*/) {
  path_ = kMutexName;
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, kMutexName);
  DWORD error = ::GetLastError();
  if (mutex == nullptr) {
    error_ = std::string(kMutexName) + ": error " + std::to_string(error);
    return;
  }
  // The handle is kept in the int: kernel handles fit in 32 bits.
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(mutex));
  alreadyExists_ = error == ERROR_ALREADY_EXISTS;
  held_ = !alreadyExists_;
}

InstanceGuard::~InstanceGuard() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle was kept in the int
  if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
}

}  // namespace tw
