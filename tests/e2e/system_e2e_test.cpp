// The system codes against the real server in its namespace: a real TCP client asks for the
// media programs and the power actions; a mocked logind on a private system bus (run under
// logind_mock.sh) and stand-in desktop entries receive them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/desktop_fixture.h"
#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

// Microseconds since the epoch on the wall clock, the unit and clock of ScheduleShutdown's time
// argument, so the two can be compared directly.
uint64_t realtimeUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// A newline at the end of the text adds no empty line, so the size of the result is the number of
// log lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Defines how the mocked logind answers `name`: `signature` is the input's, the '' after it means
// no return value, and `code` is the Python body. Empty code accepts the call. The body stands in
// double quotes on a shell command line, so it may hold single quotes but no double quotes or `$`.
void setLogindMethod(const char* name, const char* signature, const char* code) {
  std::string command = std::string("gdbus call --system -d org.freedesktop.login1 ") +
                        "-o /org/freedesktop/login1 -m org.freedesktop.DBus.Mock.AddMethod " +
                        "org.freedesktop.login1.Manager " + name + " " + signature + " '' \"" +
                        code + "\" >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Gives each test an empty desktop folder and a view of the logind log that starts where the test
// did. Skips the test when the mock is not there.
class SystemCodesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TW_LOGIND_LOG") == nullptr)
      GTEST_SKIP() << "needs the mocked logind: run under logind_mock.sh";
    logPath_ = std::getenv("TW_LOGIND_LOG");
    // The log may already hold calls from earlier tests; logindCalls() leaves out everything
    // before this offset.
    logStart_ = test::StandInDesktop::read(logPath_).size();
    root_ = makeTempFolder("tw-e2e-desktop");
  }

  std::vector<std::string> logindCalls() const {
    return linesOf(test::StandInDesktop::read(logPath_).substr(logStart_));
  }

  // Sends the codes, then StreamOff, and expects StreamOff's reply: the server read on.
  static void sendAndExpectTheNextRecordServed(client::ClientConnection& c,
                                               std::vector<uint16_t> codes) {
    // An ASSERT in this helper leaves only the helper; the calling test goes on.
    for (uint16_t code : codes) ASSERT_TRUE(c.sendSystem(code));
    ASSERT_TRUE(c.sendSystem(kStreamOff));
    // Exactly one reply is expected, so `codes` must not hold a code that is answered itself, such
    // as kStreamOff.
    Received got = awaitReplies(c, 1);
    ASSERT_EQ(got.replies, 1);
    EXPECT_EQ(got.replyList[0].event, kStreamStopped);
    EXPECT_FALSE(got.closed);
  }

  std::string root_;

 private:
  std::string logPath_;
  size_t logStart_ = 0;
};

TEST_F(SystemCodesE2E, ThePlayerStartsDetachedAndLogindGetsTheThreeCalls) {
  // This desktop has a default player but no media center.
  test::StandInDesktop desktop(root_, TW_STANDIN_PROGRAM, false);
  ServerProcess server({"--headless"}, desktop.environment());
  server.start();
  // The line shows that the search for a media center is over and found none, before a client asks
  // for one.
  ASSERT_TRUE(server.waitForStderr("No media center application installed", 10s))
      << server.stderrText();

  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  // `before` and `after` enclose the moment the server handles kShutDown, because the helper
  // returns only after a later record has been answered.
  const uint64_t before = realtimeUsec();
  sendAndExpectTheNextRecordServed(
      c, {kLaunchMediaPlayer, kLaunchMediaCenter, kShutDown, kSuspend, kHibernate});
  const uint64_t after = realtimeUsec();

  auto launches = desktop.waitForLaunches(1);
  ASSERT_EQ(launches.size(), 1u) << server.stderrText();
  auto& started = launches[0];
  // A process whose session id equals its own pid leads its session, so it is not tied to the
  // server's.
  EXPECT_EQ(started["sid"], started["pid"]) << "a session of its own";
  EXPECT_EQ(started["blocked"], "0000000000000000") << "the server's blocked signals not passed on";
  EXPECT_EQ(started["args"], "--literal|$HOME") << "no shell, no argument from the client";
  for (const char* shell : {"sh", "dash", "bash"}) EXPECT_NE(started["parent"], shell);
  EXPECT_EQ(server.stderrCount("No program to start"), 1u) << "130 without a media center";

  std::vector<std::string> calls = logindCalls();
  ASSERT_EQ(calls.size(), 3u);
  unsigned long long when = 0;
  // %*s skips the log line's first word and is not counted, so 1 means that the time was read.
  ASSERT_EQ(std::sscanf(calls[0].c_str(), "%*s ScheduleShutdown \"poweroff\" %llu", &when), 1)
      << calls[0];
  // If `before` is 100 s and `after` 100.2 s, times from 109 s to 111.2 s pass: ten seconds ahead,
  // give or take one.
  EXPECT_GE(when + 1000000u, before + 10000000u) << "ten seconds ahead, within a second";
  EXPECT_LE(when, after + 11000000u);
  // False is logind's "interactive" argument: it must not ask a user for authorization.
  EXPECT_NE(calls[1].find(" Suspend False"), std::string::npos) << calls[1];
  EXPECT_NE(calls[2].find(" Hibernate False"), std::string::npos) << calls[2];

  EXPECT_TRUE(server.running()) << "the same process serves on";
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

TEST_F(SystemCodesE2E, RefusedOrUnreachableLogindLeavesOnlyDebugLines) {
  test::StandInDesktop desktop(root_, TW_STANDIN_PROGRAM, false);
  struct Case {
    const char* name;
    bool refuse;      // logind answers with an error
    const char* bus;  // the server's system bus address; null: the mocked one
    const char* line;
  } cases[] = {
      {"refused", true, nullptr, "Suspend refused: Interactive authentication required."},
      {"no bus", false, "unix:path=/nonexistent/tw/system_bus_socket", "Suspend: no system bus"},
  };
  // Each case runs a new server but shares the desktop and the log, so calls are counted as a
  // difference from callsBefore.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const char* refuse =
        "raise dbus.exceptions.DBusException('Interactive authentication required.', "
        "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')";
    for (auto [method, signature] :
         {std::pair{"ScheduleShutdown", "st"}, {"Suspend", "b"}, {"Hibernate", "b"}})
      setLogindMethod(method, signature, cs.refuse ? refuse : "");
    // A copy for each case, so the bus address set for one does not reach the next.
    auto environment = desktop.environment();
    if (cs.bus) environment["DBUS_SYSTEM_BUS_ADDRESS"] = cs.bus;
    const size_t callsBefore = logindCalls().size();

    ServerProcess server({"--headless"}, environment);
    server.start();
    client::ClientConnection c = connectToServer();
    ASSERT_GE(c.fd(), 0);
    sendAndExpectTheNextRecordServed(c, {kShutDown, kSuspend, kHibernate});
    sendAndExpectTheNextRecordServed(c, {kSuspend});  // and again on the same connection

    // The repeat within a second is written as a count line once that second is over.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         server.stderrCount(cs.line) < 2 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    // kSuspend went out twice, once in each batch, and a folded repeat counts as the lines it
    // stands for.
    EXPECT_EQ(server.stderrCount(cs.line), 2u) << server.stderrText();
    // Four calls are sent in all, three and then one; when refused, each leaves two log lines,
    // which makes 8.
    std::vector<std::string> calls = logindCalls();
    // Refused: each call and its refusal are logged; no bus: nothing reaches logind.
    EXPECT_EQ(calls.size() - callsBefore, cs.refuse ? 8u : 0u);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.terminate(), 0) << server.stderrText();
    // Power codes must not start any program.
    EXPECT_TRUE(desktop.launches().empty());
  }
  // The mocked logind outlives this test, so its methods are set back to accepting calls for
  // whatever test runs next.
  for (auto [method, signature] :
       {std::pair{"ScheduleShutdown", "st"}, {"Suspend", "b"}, {"Hibernate", "b"}})
    setLogindMethod(method, signature, "");
}

}  // namespace
}  // namespace tw::e2e
