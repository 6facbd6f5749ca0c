#include "platform/debug_sink.h"

#include <unistd.h>

namespace tw {

void writeDebugLine(void* /*context*/, std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace tw
