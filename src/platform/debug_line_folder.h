#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace tw {

// Keeps a line that repeats from flooding the debug output: the first of a burst is written, the
// same line again within the following second is only counted, and once that second is over one
// count line stands for all of them ("<line> [N more times]"); a new second of counting begins
// then. A line is the same when every character is, or when it was made from the same format
// (`family`): a client that varies a number in a line it provokes is folded all the same, and its
// count line then says "[N more like it]". More lines are followed at once than a client can
// provoke with distinct texts, so floods that interleave are all folded.
//
// Pure logic with the time handed in, so that a test needs no clock. Not thread-safe: the debug
// channel holds its lock around every call. Allocates nothing.
class DebugLineFolder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr size_t kLineBytes = 1024;  // the channel's longest line, its "\n" included
  static constexpr size_t kFollowedLines = 128;
  // The count line: the repeated line, its "\n" taken off, the count, then "\n".
  static constexpr size_t kCountLineBytes = kLineBytes + 32;

  // Receives each line to be written, "\n" included. A plain function and its context rather
  // than a virtual call: the channel writes in processes that have run out of descriptors, where
  // the undefined-behaviour sanitizer cannot check a virtual call's object and reports it.
  class Writer {
   public:
    using Write = void (*)(void* context, std::string_view line);
    Writer(Write function, void* context) : write_(function), context_(context) {}
    void write(std::string_view line) const { write_(context_, line); }

   private:
    Write write_;
    void* context_;
  };

  // One line arrives at `now`: written through `out` (with, first, the count line of a followed
  // line that has to make room), or only counted.
  // `family` names the format the line was made from; null: the line is its own format.
  void add(std::string_view line, Clock::time_point now, Writer& out, const void* family = nullptr);
  // Writes the count lines whose second is over at `now`.
  void flushDue(Clock::time_point now, Writer& out);
  // Writes every count line still waiting, whatever the time (the process is ending).
  void flushAll(Writer& out);
  // flushAll, and then every line is new again: the next of each is written whole.
  void restart(Writer& out);
  // When the next count line falls due; Clock::time_point::max() when none waits.
  Clock::time_point nextDue() const;

  // "<line> [N more times]\n" for `line` (with or without its "\n") into `buffer`; returns the
  // length. Tests use it to know the count line they expect.
  // With `alike`, the repeats were lines of the same format, not all the same text:
  // "<line> [N more like it]\n".
  static size_t formatCount(std::string_view line, size_t count,
                            std::array<char, kCountLineBytes>& buffer, bool alike = false);

 private:
  struct Followed {
    std::array<char, kLineBytes> text{};
    size_t length = 0;  // 0: the slot is free
    Clock::time_point windowStart{};
    size_t repeats = 0;  // counted, not yet written
    const void* family = nullptr;
    bool alike = false;  // a counted repeat differed from `text`
  };
  void writeCount(Followed& slot, Writer& out);

  std::array<Followed, kFollowedLines> followed_{};
};

}  // namespace tw
