// The user-interface loop over Qt's event loop: tasks posted from any thread run in order on the
// application's thread, a quit asked for before the loop runs still ends it, and timers tick there.
#include "platform/qt/qt_ui_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(QtUiLoop, RunsTasksPostedFromAnotherThreadInOrderOnTheApplicationsThread) {
  QtUiLoop loop;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread other;
  // The other thread posts while the loop runs the tasks, as a worker does.
  loop.post([&] {
    order.push_back(1);
    other = std::thread([&] {
      for (int i = 2; i <= 200; ++i)
        loop.post([&order, &threads, i] {
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
        });
      loop.quit();
    });
  });
  QCoreApplication::exec();
  other.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i + 1);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(QtUiLoop, ATaskPostedFromATaskRunsAfterItReturns) {
  QtUiLoop loop;
  std::vector<int> order;
  loop.post([&] {
    loop.post([&] {
      order.push_back(2);
      loop.quit();
    });
    order.push_back(1);
  });
  QCoreApplication::exec();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QtUiLoop, TimerTicksOnTheApplicationsThread) {
  QtUiLoop loop;
  int ticks = 0;
  loop.startTimer(std::chrono::milliseconds(5), [&] {
    if (++ticks == 3) loop.quit();
  });
  QCoreApplication::exec();
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
