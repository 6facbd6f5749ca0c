#include "platform/close_signals.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw {
namespace {

// The hidden window that taskkill and the session's end reach; its thread makes it soon after
// block().
HWND findCloseWindow() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (HWND window = ::FindWindowW(L"TidewhisperCloseWatcher", nullptr)) return window;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Both requests come to one call each. The session's end is answered only once the program says
// its close has finished: the session may end the process as soon as it is answered.
TEST(CloseSignals, WindowRequestsCloseAndTheSessionsEndWaitsForTheClose) {
  CloseSignals::block();
  std::mutex lock;
  std::condition_variable changed;
  int closes = 0;
  CloseSignals watcher([&] {
    std::lock_guard<std::mutex> hold(lock);
    ++closes;
    changed.notify_all();
  });
  auto waitForCloses = [&](int count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return closes >= count; });
  };
  HWND window = findCloseWindow();
  ASSERT_NE(window, nullptr) << "no desktop: the stage gives wine its null graphics driver";

  // taskkill's request: the window stays, for the program's close path to end everything.
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitForCloses(1));
  EXPECT_TRUE(::IsWindow(window));

  bool finished = false;  // under lock
  int answeredAfterFinish = -1;
  std::thread session([&] {
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
    ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    std::lock_guard<std::mutex> hold(lock);
    answeredAfterFinish = finished ? 1 : 0;
    changed.notify_all();
  });
  ASSERT_TRUE(waitForCloses(2));
  {
    // An answer that does not wait for the close comes at once: it is given half a second to
    // show. The right answer cannot come before closeFinished(), however long this takes.
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_FALSE(changed.wait_for(hold, std::chrono::milliseconds(500),
                                  [&] { return answeredAfterFinish != -1; }));
    finished = true;
  }
  CloseSignals::closeFinished();
  session.join();
  EXPECT_EQ(answeredAfterFinish, 1);
}

}  // namespace
}  // namespace tw
