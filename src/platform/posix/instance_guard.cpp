#include "platform/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw {
namespace {

std::string describeErrno(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// A folder that only `uid` can write into: ours, a real directory (not a link), no write or
// search right for group or others.
bool privateFolder(const std::string& folder, unsigned uid, std::string& error) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    error = describeErrno(folder, errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 022) != 0) {
    error = folder + ": not a private folder of this user";
    return false;
  }
  return true;
}

// Opens the lock file without blocking (a FIFO would wait for a writer) and without following
// links. An existing file is opened read-only without O_CREAT, which is enough for flock() and
// works on a file another run of ours left behind. Only a regular file is kept.
int openLockFile(const std::string& path, std::string& error) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // made meanwhile by another copy: open that
    }
    if (fd < 0) {
      error = describeErrno(path, errno);
      return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      error = path + ": not a regular file";
      return -1;
    }
    return fd;
  }
  error = path + ": keeps appearing and disappearing";
  return -1;
}

}  // namespace

std::string InstanceGuard::defaultFolder(const char* runtimeDir, const char* cacheHome,
                                         const char* home, unsigned uid, std::string& error) {
  // The session's runtime folder is private to the user by its definition; an unusable value
  // (relative, missing, someone else's) falls back rather than fail.
  if (runtimeDir != nullptr && runtimeDir[0] == '/') {
    std::string unused;
    if (privateFolder(runtimeDir, uid, unused)) return runtimeDir;
  }
  // Else a folder of the user's cache, under the home folder that no other user can write into:
  // a shared folder such as /tmp would let anyone make the name first and so stop every start.
  std::string cache;
  if (cacheHome != nullptr && cacheHome[0] == '/') {
    cache = cacheHome;
  } else if (home != nullptr && home[0] == '/') {
    cache = std::string(home) + "/.cache";
  } else {
    error = "neither XDG_RUNTIME_DIR nor a home folder is usable";
    return {};
  }
  // The cache folder itself is made as the base directory rules ask (0700) when it is missing;
  // one that is there is the user's, whatever its mode.
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
    error = describeErrno(cache, errno);
    return {};
  }
  std::string folder = cache + "/tidewhisper";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = describeErrno(folder, errno);
    return {};
  }
  // Made by us just now, or there before: in both cases it must be ours alone.
  if (!privateFolder(folder, uid, error)) return {};
  return folder;
}

InstanceGuard::InstanceGuard(const std::string& name, const std::string& folder) {
  std::string base =
      folder.empty() ? defaultFolder(std::getenv("XDG_RUNTIME_DIR"), std::getenv("XDG_CACHE_HOME"),
                                     std::getenv("HOME"), ::getuid(), error_)
                     : folder;
  if (base.empty()) return;
  path_ = base + "/" + name + ".lock";
  fd_ = openLockFile(path_, error_);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    held_ = true;
  } else if (errno == EWOULDBLOCK) {
    alreadyExists_ = true;
  } else {
    error_ = describeErrno(path_, errno);
  }
}

InstanceGuard::~InstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tw
