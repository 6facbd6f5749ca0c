#include <windows.h>
// (after windows.h, whose types it needs)
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/system_services.h"
#include "platform/win32/session_changes.h"

namespace tw {
namespace {

TEST(SessionChanges, EachEventItsState) {
  const SessionState front{true, false};
  const SessionState locked{true, true};
  const SessionState away{false, false};
  const struct {
    SessionState before;
    uintptr_t event;
    SessionState after;
  } cases[] = {
      {front, WTS_SESSION_LOCK, locked},
      {locked, WTS_SESSION_UNLOCK, front},
      {front, WTS_CONSOLE_DISCONNECT, away},
      {front, WTS_REMOTE_DISCONNECT, away},
      {away, WTS_CONSOLE_CONNECT, front},
      {away, WTS_REMOTE_CONNECT, front},
      {SessionState{false, true}, WTS_CONSOLE_CONNECT, locked},
      {front, WTS_SESSION_LOGON, front},
      {locked, WTS_SESSION_REMOTE_CONTROL, locked},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionAfter(c.before, c.event), c.after) << c.event;
}

// The states the watch reported, as its thread calls them in.
struct Reported {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<SessionState> states;
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return states.size() >= count; });
  }
};

// The notifications reach the watch's window as the session service sends them; the window takes
// no WM_CLOSE.
TEST(Win32SessionWatch, FollowsTheNotificationsToItsWindow) {
  Reported reported;
  std::unique_ptr<SessionWatch> watch = makeSessionWatch();
  ASSERT_TRUE(watch->start([&](SessionState state) {
    std::lock_guard<std::mutex> hold(reported.lock);
    reported.states.push_back(state);
    reported.changed.notify_all();
  }));
  ASSERT_TRUE(reported.waitFor(1));
  EXPECT_FALSE(reported.states[0].locked);

  HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"TidewhisperSessionWatch", nullptr);
  ASSERT_NE(window, nullptr);
  ::SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
  ASSERT_TRUE(reported.waitFor(2));
  EXPECT_TRUE(reported.states[1].locked);
  // A second lock changes nothing and is not reported.
  ::SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 0);
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(window));
  ::SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 0);
  ASSERT_TRUE(reported.waitFor(3));
  EXPECT_FALSE(reported.states[2].locked);
  std::lock_guard<std::mutex> hold(reported.lock);
  EXPECT_EQ(reported.states.size(), 3u);
}

}  // namespace
}  // namespace tw
