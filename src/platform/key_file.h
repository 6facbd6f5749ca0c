#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tw {

// A settings file of named groups of key = value lines, in the desktop's key-file format.
struct KeyFileGroup {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
};

enum class KeyFileRead { kOk, kMissing, kFailed };

// Reads every group of the file at `path`, in file order. kFailed sets `error`.
KeyFileRead readKeyFile(const std::string& path, std::vector<KeyFileGroup>& groups,
                        std::string& error);

// Replaces the file at `path` atomically (a reader sees the old or the new file, never a part),
// readable and writable by the owner only; makes its folder (mode 0700) when missing.
bool writePrivateKeyFile(const std::string& path, const std::vector<KeyFileGroup>& groups,
                         std::string& error);

// The file's last change as a number that differs after every rewrite; -1 when missing.
int64_t keyFileStamp(const std::string& path);

// An exclusive hold on the key file at `path` for one read, change and rewrite, between the
// threads of this process and other processes alike: an advisory lock on "<path>.lock", made
// beside the file (its folder 0700 when missing). Everyone who rewrites a file that others may
// change at the same time takes it around the whole read-change-write, so that no change is
// lost. Without it (no folder can be made) the caller goes on unlocked, as before.
class KeyFileLock {
 public:
  explicit KeyFileLock(const std::string& path);
  ~KeyFileLock();
  KeyFileLock(const KeyFileLock&) = delete;
  KeyFileLock& operator=(const KeyFileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tw
