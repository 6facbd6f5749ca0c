#include "platform/debug_sink.h"

#include <windows.h>

#include <cstring>

#include "platform/debug_line_folder.h"

namespace tw {

void writeDebugLine(void* /*context*/, std::string_view line) {
  // WriteFile on the standard error handle: one call a line, whatever the C runtime buffers.
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  size_t done = 0;
  while (error != nullptr && error != INVALID_HANDLE_VALUE && done < line.size()) {
    DWORD written = 0;
    if (!::WriteFile(error, line.data() + done, static_cast<DWORD>(line.size() - done), &written,
                     nullptr) ||
        written == 0)
      break;
    done += written;
  }
  // A count line is the longest the channel writes: a terminated copy.
  char text[DebugLineFolder::kCountLineBytes + 1];
  size_t length = line.size() < sizeof(text) - 1 ? line.size() : sizeof(text) - 1;
  std::memcpy(text, line.data(), length);
  text[length] = '\0';
  ::OutputDebugStringA(text);
}

}  // namespace tw
