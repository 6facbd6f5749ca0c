#pragma once

#include <string>

namespace tw {

// A machine-wide marker that one copy of the program is running. It is a lock file in a folder
// that every user can write (/run/lock, else /tmp), held with flock() for the life of the
// process: the kernel drops it when the process dies, however it dies, so a crash never leaves a
// stale guard behind. Any user's copy sees any other user's lock.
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
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  bool alreadyExists_ = false;
  std::string path_;
};

}  // namespace tw
