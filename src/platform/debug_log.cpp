#include "platform/debug_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tw {

void debugOutput(std::string_view line) {
  char buffer[1024];
  size_t length = line.size() < sizeof(buffer) - 1 ? line.size() : sizeof(buffer) - 1;
  std::memcpy(buffer, line.data(), length);
  if (length == 0 || buffer[length - 1] != '\n') buffer[length++] = '\n';
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(STDERR_FILENO, buffer + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void debugPrintf(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return;
  size_t length =
      static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  debugOutput(std::string_view(buffer, length));
}

}  // namespace tw
