#pragma once

#include <string>

namespace tw {

// A marker that one copy of the program is running in this user's session: a lock file held with
// flock() for the life of the process. The kernel drops it when the process dies, however it
// dies, so a crash never leaves a stale guard behind.
//
// The file lives in the session's private runtime folder ($XDG_RUNTIME_DIR), where no other user
// can plant or hold it; without one, in the folder "tidewhisper" of the user's cache
// ($XDG_CACHE_HOME, else ~/.cache), made for this user alone (mode 0700, checked to be ours and
// not a link). The file is opened without blocking and
// without following links, and used only if it is a regular file: a FIFO, device or link put in
// its place can neither hang the start nor pass for "no other copy".
class InstanceGuard {
 public:
  // `name` becomes the lock file's name; `folder` overrides the folder (empty: the default).
  InstanceGuard(const std::string& name, const std::string& folder);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // True when another process held the guard at construction. Nothing is decided here: the
  // start-up sequence reads this flag at its own step.
  bool alreadyExists() const { return alreadyExists_; }
  // True when this process holds the guard. False with alreadyExists() also false: the guard
  // could not be had at all, and error() says why; the start-up sequence then stops as it does
  // for a second copy, since no one can tell whether another copy runs.
  bool held() const { return held_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // The folder used when none is given, from the values of XDG_RUNTIME_DIR, XDG_CACHE_HOME and
  // HOME (each null when unset) and the user id. Empty when no safe folder can be had; `error`
  // then says why.
  static std::string defaultFolder(const char* runtimeDir, const char* cacheHome, const char* home,
                                   unsigned uid, std::string& error);

 private:
  int fd_ = -1;
  bool alreadyExists_ = false;
  bool held_ = false;
  std::string error_;
  std::string path_;
};

}  // namespace tw
