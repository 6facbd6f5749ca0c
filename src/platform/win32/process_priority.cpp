/*
 * Puts the whole process in the high priority class, ignoring failure.
 */
#include "platform/process_priority.h"

#include <windows.h>

namespace tw {

void raiseProcessPriority() {
  (void)::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS);
}

}  // namespace tw
