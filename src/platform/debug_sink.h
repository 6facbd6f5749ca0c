#pragma once

#include <string_view>

namespace tw {

// Where the debug channel's finished lines go: stderr in one write each; on Windows also the
// debugger's output (OutputDebugStringA). Called under the channel's lock.
void writeDebugLine(void* context, std::string_view line);

}  // namespace tw
