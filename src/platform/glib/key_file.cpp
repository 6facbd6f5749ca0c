#include "platform/key_file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tw {
namespace {

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

std::string takeError(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Makes every missing folder on the way to `path`'s folder, each 0700.
bool makeFolderOf(const std::string& path, std::string& error) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string folder = path.substr(0, slash);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

KeyFileRead readKeyFile(const std::string& path, std::vector<KeyFileGroup>& groups,
                        std::string& error) {
  groups.clear();
  KeyFilePtr file(g_key_file_new());
  GError* failure = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &failure)) {
    if (g_error_matches(failure, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(failure);
      return KeyFileRead::kMissing;
    }
    error = takeError(failure);
    return KeyFileRead::kFailed;
  }
  gchar** names = g_key_file_get_groups(file.get(), nullptr);
  for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
    KeyFileGroup group{*name, {}};
    gchar** keys = g_key_file_get_keys(file.get(), *name, nullptr, nullptr);
    for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
      gchar* value = g_key_file_get_string(file.get(), *name, *key, nullptr);
      group.values.emplace_back(*key, value != nullptr ? value : "");
      g_free(value);
    }
    g_strfreev(keys);
    groups.push_back(std::move(group));
  }
  g_strfreev(names);
  return KeyFileRead::kOk;
}

bool writePrivateKeyFile(const std::string& path, const std::vector<KeyFileGroup>& groups,
                         std::string& error) {
  KeyFilePtr file(g_key_file_new());
  for (const KeyFileGroup& group : groups)
    for (const auto& [key, value] : group.values)
      g_key_file_set_string(file.get(), group.name.c_str(), key.c_str(), value.c_str());
  // A group without keys is still a group.
  for (const KeyFileGroup& group : groups)
    if (group.values.empty())
      g_key_file_set_comment(file.get(), group.name.c_str(), nullptr, "", nullptr);
  gsize length = 0;
  gchar* text = g_key_file_to_data(file.get(), &length, nullptr);
  if (!makeFolderOf(path, error)) {
    g_free(text);
    return false;
  }
  // A temporary file beside the target, synced and renamed over it, made with mode 0600 from
  // the start: no moment in which another user could read it.
  GError* failure = nullptr;
  bool written = g_file_set_contents_full(path.c_str(), text, static_cast<gssize>(length),
                                          G_FILE_SET_CONTENTS_CONSISTENT, 0600, &failure);
  g_free(text);
  if (!written) {
    error = takeError(failure);
    return false;
  }
  return true;
}

int64_t keyFileStamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  // Every rewrite is a new file (a rename): its inode and its change time together tell it apart.
  uint64_t stamp = static_cast<uint64_t>(info.st_ino) * 1000003u;
  stamp += static_cast<uint64_t>(info.st_ctim.tv_sec) * 1000000000u;
  stamp += static_cast<uint64_t>(info.st_ctim.tv_nsec) + static_cast<uint64_t>(info.st_size);
  return static_cast<int64_t>(stamp & 0x7fffffffffffffffu);
}

KeyFileLock::KeyFileLock(const std::string& path) {
  const std::string lockPath = path + ".lock";
  std::string error;
  if (!makeFolderOf(lockPath, error)) return;
  fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // Each hold opens the file afresh: flock() locks belong to the open file, so two threads of
  // one process exclude each other as two processes do.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    close(fd_);
    fd_ = -1;
    return;
  }
}

KeyFileLock::~KeyFileLock() {
  if (fd_ >= 0) close(fd_);  // closing the file lets go of its lock
}

}  // namespace tw
