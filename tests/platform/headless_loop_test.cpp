/*
 * Checks a loop that runs tasks and timer ticks on the thread that calls run, and a dialog that
 * keeps its controls in memory. Tasks posted before run, from whichever thread, wait in order
 * until run takes them; run returns once a task or a tick has called quit. The dialog needs no
 * loop: what is set under a control number is read back under the same number.
 */
#include "platform/headless/headless_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/headless/headless_dialog.h"

namespace tw {
namespace {

TEST(HeadlessLoop, RunsPostedTasksInOrderOnItsThreadUntilQuit) {
  HeadlessLoop loop;
  std::vector<int> order;
  std::thread::id loopThread;
  loop.post([&] { order.push_back(1); });
  std::thread other([&] {
    loop.post([&] {
      order.push_back(2);
      loopThread = std::this_thread::get_id();
    });
    loop.post([&] { loop.quit(); });
    loop.post([&] { order.push_back(3); });  // after quit: never runs
  });
  // Joined before run, so all four tasks are queued in a known order when the loop starts.
  other.join();
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loopThread, std::this_thread::get_id());
}

TEST(HeadlessLoop, TimerTicksOnTheLoopThread) {
  HeadlessLoop loop;
  int ticks = 0;
  loop.startTimer(std::chrono::milliseconds(5), [&] {
    // Quitting inside the third tick must also stop the timer, or the count would pass 3.
    if (++ticks == 3) loop.quit();
  });
  loop.run();
  EXPECT_EQ(ticks, 3);
}

TEST(HeadlessDialog, KeepsControlStateAndListOrder) {
  HeadlessDialog dialog;
  dialog.listAdd(1004, "Microphone");
  dialog.listAdd(1004, "Line In");
  dialog.listAdd(1004, "Stereo Mix");
  dialog.listSetSelection(1004, 1);
  EXPECT_EQ(dialog.listCount(1004), 3);
  EXPECT_EQ(dialog.listText(1004, 1), "Line In");
  EXPECT_EQ(dialog.listSelection(1004), 1);
  // An index past the end clears the selection rather than leaving the old one at 1.
  dialog.listSetSelection(1004, 7);
  EXPECT_EQ(dialog.listSelection(1004), -1);
  dialog.listReset(1004);
  EXPECT_EQ(dialog.listCount(1004), 0);
  EXPECT_EQ(dialog.listSelection(1003), -1) << "an empty list has no selection";

  EXPECT_TRUE(dialog.isEnabled(1010)) << "controls start enabled";
  dialog.setEnabled(1010, false);
  EXPECT_FALSE(dialog.isEnabled(1010));

  // The expected text shows that the closing newline is dropped and that a missing title becomes
  // the program's name.
  dialog.messageBox("Please enter file name!\n");
  dialog.messageBox("Binding socket failed. Error: 98", "Error");
  EXPECT_EQ(dialog.messages(),
            (std::vector<std::string>{"Tidewhisper: Please enter file name!",
                                      "Error: Binding socket failed. Error: 98"}));
}

}  // namespace
}  // namespace tw
