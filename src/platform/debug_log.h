#pragma once

#include <string_view>

// The format rules of the channel's printf-style calls are C99's everywhere (%zu included): on
// mingw, where GCC's "printf" means the Microsoft rules, that is "gnu_printf"; clang knows only
// "printf", which means C99's there.
#if defined(__GNUC__) && !defined(__clang__)
#define TW_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define TW_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#endif

namespace tw {

// The developer's trace channel. Each call writes exactly one line to stderr in a single write,
// so lines from different threads never interleave. A trailing "\n" in `line` is the line end;
// one is added when the text has none. Safe to call from any thread. A line that repeats within a
// second is written once and then counted: one line "<line> [N more times]" a second stands for
// the repeats (DebugLineFolder), so a client that makes a line per record cannot flood the log.
void debugOutput(std::string_view line);

// printf-style convenience for the same channel; formats into a fixed 512-byte buffer.
void debugPrintf(const char* format, ...) TW_PRINTF_FORMAT(1, 2);

// The same, for a line whose values a peer chooses (a key code, a character): every line of one
// format is folded with the others as a repeat, whatever its values, so a client that varies them
// cannot flood the log either.
void debugPeerPrintf(const char* format, ...) TW_PRINTF_FORMAT(1, 2);

// Writes the counts of the repeats held back so far, and folds afresh from here: the next line of
// each kind is written whole. For a program, or a test, that begins a new phase.
void debugRestartFolding();

}  // namespace tw
