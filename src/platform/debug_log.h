#pragma once

#include <string_view>

namespace tw {

// The developer's trace channel. Each call writes exactly one line to stderr in a single write,
// so lines from different threads never interleave. A trailing "\n" in `line` is the line end;
// one is added when the text has none. Safe to call from any thread. A line that repeats within a
// second is written once and then counted: one line "<line> [N more times]" a second stands for
// the repeats (DebugLineFolder), so a client that makes a line per record cannot flood the log.
void debugOutput(std::string_view line);

// printf-style convenience for the same channel; formats into a fixed 512-byte buffer.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tw
