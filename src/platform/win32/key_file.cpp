// Settings files on Windows: the same key-file text as the GLib build, read and written by our
// own parser. The user's %APPDATA% folder is readable by that user alone, which stands in for the
// 0600 and 0700 modes of the POSIX build.
#include "platform/key_file.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/key_file_text.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

bool makeFolderOf(const std::string& path, std::string& error) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code failure;
  fs::create_directories(folder, failure);
  if (failure) {
    error = "cannot make " + folder.string() + ": " + failure.message();
    return false;
  }
  return true;
}

std::string systemMessage(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

}  // namespace

KeyFileRead readKeyFile(const std::string& path, std::vector<KeyFileGroup>& groups,
                        std::string& error) {
  groups.clear();
  // Opened with every sharing right, so that a rewrite may move its new file over this one
  // while it is being read.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return KeyFileRead::kMissing;
    error = "cannot open " + path + ": " + systemMessage(code);
    return KeyFileRead::kFailed;
  }
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  bool failed = false;
  for (;;) {
    if (!::ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) {
      failed = true;
      break;
    }
    if (got == 0) break;
    text.append(buffer, got);
  }
  ::CloseHandle(file);
  if (failed) {
    error = "cannot read " + path;
    return KeyFileRead::kFailed;
  }
  return parseKeyFileText(text, groups, error) ? KeyFileRead::kOk : KeyFileRead::kFailed;
}

bool writePrivateKeyFile(const std::string& path, const std::vector<KeyFileGroup>& groups,
                         std::string& error) {
  if (!makeFolderOf(path, error)) return false;
  // A temporary file beside the target, flushed and moved over it in one step: a reader sees
  // the old file or the new one.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << formatKeyFileText(groups);
    out.flush();
    if (!out) {
      error = "cannot write " + temporary;
      return false;
    }
  }
  if (!::MoveFileExA(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot replace " + path + ": " + systemMessage(::GetLastError());
    ::DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

int64_t keyFileStamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info)) return -1;
  // The last write in 100 ns steps, with the size: every rewrite is a new file written later.
  uint64_t stamp = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  stamp += (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return static_cast<int64_t>(stamp & 0x7fffffffffffffffu);
}

KeyFileLock::KeyFileLock(const std::string& path) {
  const std::string lockPath = path + ".lock";
  std::string error;
  if (!makeFolderOf(lockPath, error)) return;
  // Each hold opens the file afresh, so two threads of one process exclude each other as two
  // processes do. The handle is kept in the int: kernel handles fit in 32 bits.
  HANDLE file = ::CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    ::CloseHandle(file);
    return;
  }
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(file));
}

KeyFileLock::~KeyFileLock() {
  // Closing the handle lets go of its lock.
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle was kept in the int
  if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
}

}  // namespace tw
