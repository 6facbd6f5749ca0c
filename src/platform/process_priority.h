#pragma once

namespace tw {

// Raises the whole process ahead of ordinary programs (a lower nice value). Needs the right to do
// so (CAP_SYS_NICE or an RLIMIT_NICE allowance); without it nothing changes and no error is
// reported: the program runs at its normal priority.
void raiseProcessPriority();

}  // namespace tw
