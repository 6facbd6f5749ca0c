/*
 * Folds repeated debug lines through a fixed table of slots, each holding a text, its window's
 * start and a count of repeats. add() looks for a matching slot and then counts the line, writes
 * it again or claims a slot for it. Pending counts leave through writeCount(), reached from add()
 * and from the flush calls. The caller sleeps until nextDue() and then calls flushDue(), which
 * also frees quiet slots.
 */
#include "platform/debug_line_folder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tw {

size_t DebugLineFolder::formatCount(std::string_view line, size_t count,
                                    std::array<char, kCountLineBytes>& buffer, bool alike) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const char* what = alike ? "like it" : count == 1 ? "time" : "times";
  const int n = std::snprintf(buffer.data(), buffer.size(), "%.*s [%zu more %s]\n",
                              static_cast<int>(line.size()), line.data(), count, what);
  if (n < 0) return 0;
  // snprintf returns the length the whole text would have had, so a cut text is held to the 1055
  // characters stored.
  return std::min(static_cast<size_t>(n), buffer.size() - 1);
}

// Leaves windowStart to the caller; clearing the count keeps it from being written twice.
void DebugLineFolder::writeCount(Followed& slot, Writer& out) {
  std::array<char, kCountLineBytes> buffer;
  const size_t length =
      formatCount({slot.text.data(), slot.length}, slot.repeats, buffer, slot.alike);
  out.write({buffer.data(), length});
  slot.repeats = 0;
  slot.alike = false;
}

void DebugLineFolder::add(std::string_view line, Clock::time_point now, Writer& out,
                          const void* family) {
  // Cut before comparing, so that the line fits a slot and matches its stored copy.
  line = line.substr(0, kLineBytes);
  Followed* slot = nullptr;
  bool same = false;
  for (Followed& f : followed_) {
    if (f.length == 0) continue;
    const bool sameText =
        f.length == line.size() && std::memcmp(f.text.data(), line.data(), line.size()) == 0;
    if (sameText || (family != nullptr && f.family == family)) {
      slot = &f;
      same = sameText;
      break;
    }
  }
  if (slot != nullptr) {
    // With a window begun at 10.0 s, a line at 10.9 is counted and one at 11.0 is written.
    if (now - slot->windowStart < kWindow) {
      ++slot->repeats;
      if (!same) slot->alike = true;
      return;
    }
    // The second is over and its count not written yet (no flush came in time): count first.
    if (slot->repeats > 0) writeCount(*slot, out);
    slot->windowStart = now;
    // Replaced only after writeCount() has quoted the old text; later counts quote the line
    // written now.
    if (!same) {
      std::memcpy(slot->text.data(), line.data(), line.size());
      slot->length = line.size();
    }
    out.write(line);
    return;
  }
  // A line not followed yet takes a free slot, else the one whose second began longest ago.
  slot = &followed_[0];
  for (Followed& f : followed_) {
    if (f.length == 0) {
      slot = &f;
      break;
    }
    if (f.windowStart < slot->windowStart) slot = &f;
  }
  if (slot->repeats > 0) writeCount(*slot, out);
  std::memcpy(slot->text.data(), line.data(), line.size());
  slot->length = line.size();
  slot->windowStart = now;
  slot->repeats = 0;
  slot->family = family;
  slot->alike = false;
  out.write(line);
}

void DebugLineFolder::flushDue(Clock::time_point now, Writer& out) {
  for (Followed& f : followed_) {
    if (f.length == 0 || now - f.windowStart < kWindow) continue;
    if (f.repeats == 0) {
      f.length = 0;  // quiet for a whole second: forgotten
      continue;
    }
    writeCount(f, out);
    // The next second of counting begins where this one ended, however late this turn came.
    f.windowStart += kWindow;
  }
}

// Windows stay open, so later repeats are still counted.
void DebugLineFolder::flushAll(Writer& out) {
  for (Followed& f : followed_)
    if (f.length != 0 && f.repeats > 0) writeCount(f, out);
}

void DebugLineFolder::restart(Writer& out) {
  // Must precede the clearing, which would drop the waiting counts.
  flushAll(out);
  followed_ = {};
}

DebugLineFolder::Clock::time_point DebugLineFolder::nextDue() const {
  auto due = Clock::time_point::max();
  for (const Followed& f : followed_)
    if (f.length != 0 && f.repeats > 0) due = std::min(due, f.windowStart + kWindow);
  return due;
}

}  // namespace tw
