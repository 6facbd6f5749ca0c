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

}  // namespace tw
