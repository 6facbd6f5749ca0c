#include "platform/process_priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>

namespace tw {

void raiseProcessPriority() {
  // -10 stands between "normal" and "realtime", as a high priority class does. On Linux the nice
  // value belongs to each thread, so every thread alive now is raised (threads created later
  // inherit it from their creator).
  constexpr int kHighPriority = -10;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    (void)::setpriority(PRIO_PROCESS, 0, kHighPriority);
    return;
  }
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    auto tid = static_cast<id_t>(std::strtoul(entry->d_name, nullptr, 10));
    (void)::setpriority(PRIO_PROCESS, tid, kHighPriority);
  }
  ::closedir(tasks);
}

}  // namespace tw
