#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw {
namespace {

std::string defaultFolder() {
  struct stat info {};
  if (::stat("/run/lock", &info) == 0 && S_ISDIR(info.st_mode) && ::access("/run/lock", W_OK) == 0)
    return "/run/lock";
  return "/tmp";
}

// Opens the lock file without following links. An existing file (possibly another user's, in a
// sticky folder) is opened read-only without O_CREAT, which such folders allow; flock() works on
// a read-only descriptor.
int openLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);  // readable by every user, whatever our umask
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

InstanceGuard::InstanceGuard(const std::string& name, const std::string& folder) {
  path_ = (folder.empty() ? defaultFolder() : folder) + "/" + name + ".lock";
  fd_ = openLockFile(path_);
  if (fd_ < 0) return;  // no guard can be had: run, as the program would without one
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) alreadyExists_ = true;
}

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tw
