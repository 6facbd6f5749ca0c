/*
 * Checks how repeated debug lines are thinned out: the first is written at once, repeats within a
 * second are only counted, and the count follows later as a line of its own. Times are passed in
 * with each call, so nothing here sleeps. Counts come out through a flush, a restart or the next
 * line added, and everything written lands in order in a list the tests inspect. The table of
 * cases goes through one helper with a new folder for each case; the other tests call the folder
 * directly for restarts, a full table and long floods.
 */
#include "platform/debug_line_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;
using Clock = DebugLineFolder::Clock;

// Gives the base a plain function and its own address, which comes back as self. The base is built
// before the list is, so nothing may be written until construction is over.
struct Collect : DebugLineFolder::Writer {
  Collect() : Writer(add, this) {}
  static void add(void* self, std::string_view line) {
    // Builds a string of its own from the view, so the text stays valid after the caller's buffer
    // is gone.
    static_cast<Collect*>(self)->lines.emplace_back(line);
  }
  std::vector<std::string> lines;
};

// One step of a case: a line arriving (or, with an empty line, only the flusher's turn) at a
// time in milliseconds from the start.
struct Step {
  int ms;
  const char* line;
  // Without a format, only lines with exactly the same text are folded: "length -1" and "length
  // -2" then both pass.
  const char* family = nullptr;  // the format the line was made from, where it has one
};

// Two formats, as debugPrintf would pass them.
constexpr const char* kKeyFormat = "Key %d dropped\n";
constexpr const char* kLengthFormat = "length %d\n";

// Plays the steps into a new folder and returns what was written. The flusher gets its turn before
// each line, so a count that is due comes out ahead of the line arriving at that moment.
std::vector<std::string> run(const std::vector<Step>& steps, int flushAtMs) {
  DebugLineFolder folder;
  Collect out;
  const Clock::time_point start{};
  for (const Step& s : steps) {
    const auto now = start + std::chrono::milliseconds(s.ms);
    folder.flushDue(now, out);
    if (*s.line != '\0') folder.add(s.line, now, out, s.family);
  }
  // The last turn decides whether a waiting count is seen: for a line at 0 and a repeat at 500, it
  // is written at 1000 but not at 999.
  folder.flushDue(start + std::chrono::milliseconds(flushAtMs), out);
  return out.lines;
}

TEST(DebugLineFolderTest, RepeatsWithinASecondAreCountedOnceASecond) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    int flushAtMs;
    // A count carries the text of the first line. It says "more times" if the repeats had that
    // very text and "more like it" if only the format was shared. In the 250 ms case the eight
    // lines split into 1 written, 3 counted by 1000 ms and 4 by 2000 ms; the line at 1000 ms
    // belongs to the second count.
    std::vector<std::string> written;
  } cases[] = {
      {"distinct lines all pass",
       {{0, "a\n"}, {1, "b\n"}, {2, "c\n"}},
       5000,
       {"a\n", "b\n", "c\n"}},
      {"a repeat a second later is a line of its own",
       {{0, "a\n"}, {1000, "a\n"}},
       5000,
       {"a\n", "a\n"}},
      {"a burst: the first, then one count",
       {{0, "flood\n"}, {1, "flood\n"}, {2, "flood\n"}, {3, "flood\n"}},
       1000,
       {"flood\n", "flood [3 more times]\n"}},
      {"a single repeat says time", {{0, "x\n"}, {500, "x\n"}}, 1000, {"x\n", "x [1 more time]\n"}},
      {"a count waits for the end of the second", {{0, "x\n"}, {500, "x\n"}}, 999, {"x\n"}},
      {"every 250 ms for two seconds: one line a second",
       {{0, "Send silent packet\n"},
        {250, "Send silent packet\n"},
        {500, "Send silent packet\n"},
        {750, "Send silent packet\n"},
        {1000, "Send silent packet\n"},
        {1250, "Send silent packet\n"},
        {1500, "Send silent packet\n"},
        {1750, "Send silent packet\n"}},
       2000,
       {"Send silent packet\n", "Send silent packet [3 more times]\n",
        "Send silent packet [4 more times]\n"}},
      {"two floods interleaved are both folded",
       {{0, "a\n"}, {1, "b\n"}, {2, "a\n"}, {3, "b\n"}, {4, "a\n"}},
       1500,
       {"a\n", "b\n", "a [2 more times]\n", "b [1 more time]\n"}},
      {"lines that differ in one character are not the same",
       {{0, "length -1\n"}, {1, "length -2\n"}},
       1500,
       {"length -1\n", "length -2\n"}},
      {"lines of one format with other values are folded as alike",
       {{0, "Key 1 dropped\n", kKeyFormat},
        {1, "Key 2 dropped\n", kKeyFormat},
        {2, "Key 3 dropped\n", kKeyFormat}},
       1000,
       {"Key 1 dropped\n", "Key 1 dropped [2 more like it]\n"}},
      {"one format repeating its first text exactly still counts times",
       {{0, "Key 1 dropped\n", kKeyFormat}, {1, "Key 1 dropped\n", kKeyFormat}},
       1000,
       {"Key 1 dropped\n", "Key 1 dropped [1 more time]\n"}},
      {"two formats stay apart",
       {{0, "Key 1 dropped\n", kKeyFormat},
        {1, "length -1\n", kLengthFormat},
        {2, "Key 2 dropped\n", kKeyFormat},
        {3, "length -2\n", kLengthFormat}},
       1500,
       {"Key 1 dropped\n", "length -1\n", "Key 1 dropped [1 more like it]\n",
        "length -1 [1 more like it]\n"}},
      {"a late count comes before the line that ends the quiet",
       {{0, "a\n"}, {10, "a\n"}, {3000, "a\n"}},
       3000,
       {"a\n", "a [1 more time]\n", "a\n"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The flusher's turn comes only at the end here, except where a step gives it.
    EXPECT_EQ(run(k.steps, k.flushAtMs), k.written);
  }
}

// The flusher never runs here, so add itself has to write the overdue count before the line that
// arrives at three seconds.
TEST(DebugLineFolderTest, ACountThatWasNotFlushedComesBeforeTheNextLine) {
  DebugLineFolder folder;
  Collect out;
  const Clock::time_point t{};
  folder.add("a\n", t, out);
  folder.add("a\n", t + 10ms, out);
  folder.add("a\n", t + 3s, out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a\n", "a [1 more time]\n", "a\n"}));
}

TEST(DebugLineFolderTest, ARestartWritesTheCountsAndTakesTheNextLineAsNew) {
  DebugLineFolder folder;
  Collect out;
  const Clock::time_point t{};
  folder.add("a\n", t, out);
  folder.add("a\n", t + 10ms, out);
  folder.restart(out);
  // Only 20 ms after the first, this would be counted as a repeat had the restart not forgotten
  // the line.
  folder.add("a\n", t + 20ms, out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a\n", "a [1 more time]\n", "a\n"}));
  // The new line is still followed, but with no repeat there is no count to write, so no time is
  // due.
  EXPECT_EQ(folder.nextDue(), Clock::time_point::max());
}

TEST(DebugLineFolderTest, MoreLinesThanItFollowsWriteTheOldestCountFirst) {
  DebugLineFolder folder;
  Collect out;
  const Clock::time_point t{};
  folder.add("old\n", t, out);
  folder.add("old\n", t + 1ms, out);
  // Starting at 1, the loop adds one line fewer than the folder follows; together with "old" they
  // fill it exactly. The next new line then has to push out the oldest.
  for (size_t i = 1; i < DebugLineFolder::kFollowedLines; ++i)
    folder.add("line " + std::to_string(i) + "\n", t + 2ms, out);
  folder.add("one too many\n", t + 3ms, out);
  // Stops the test here if too little was written, since size() - 2 is unsigned and would wrap
  // round to a huge index.
  ASSERT_GE(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[out.lines.size() - 2], "old [1 more time]\n") << "the count is not lost";
  EXPECT_EQ(out.lines.back(), "one too many\n");
  EXPECT_EQ(folder.nextDue(), Clock::time_point::max()) << "nothing left to count";
}

// A client that varies the value in every line it provokes is folded by the format: a
// thousand lines a second of one format, each with another number, make a line a second.
TEST(DebugLineFolderTest, AFloodWithAnotherValueInEveryLineWritesALineASecond) {
  DebugLineFolder folder;
  Collect out;
  const Clock::time_point t{};
  for (int ms = 0; ms < 10000; ++ms) {
    folder.flushDue(t + std::chrono::milliseconds(ms), out);
    // The text is new each time, so without the shared format all 10,000 lines would be written.
    folder.add("Key " + std::to_string(ms) + " dropped\n", t + std::chrono::milliseconds(ms), out,
               kKeyFormat);
  }
  folder.flushAll(out);
  // Ten seconds at two lines each and two to spare: a loose bound that still fails if the values
  // defeat the folding.
  EXPECT_LE(out.lines.size(), 22u);
}

TEST(DebugLineFolderTest, AFloodOfAThousandASecondWritesALineASecond) {
  DebugLineFolder folder;
  Collect out;
  const Clock::time_point t{};
  for (int ms = 0; ms < 10000; ++ms) {
    folder.flushDue(t + std::chrono::milliseconds(ms), out);
    folder.add("Text record with a negative length: no body read\n",
               t + std::chrono::milliseconds(ms), out);
  }
  // Writes the counts that are not due yet; without it the repeats of the last stretch would be
  // missing from the sum below.
  folder.flushAll(out);
  // The first line and about one count for each of the ten seconds make 11, with one to spare.
  EXPECT_LE(out.lines.size(), 12u);
  size_t represented = 0;
  for (const std::string& line : out.lines) {
    size_t more = 0;
    // The pattern skips to the bracket without storing anything, then reads the number, so sscanf
    // returns 1 only for a count line. "... [3 more times]" stands for 3 lines, and a line without
    // a bracket for itself.
    represented += std::sscanf(line.c_str(), "%*[^[][%zu more", &more) == 1 ? more : 1;
  }
  EXPECT_EQ(represented, 10000u) << "every line is accounted for";
}

}  // namespace
}  // namespace tw
