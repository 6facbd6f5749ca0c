#include "platform/descriptor_limit.h"

namespace tw {

// Windows has no per-process descriptor limit below its handle table's: nothing to raise.
void raiseDescriptorLimit() {}

}  // namespace tw
