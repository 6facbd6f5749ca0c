// What a trusted device may do, against the real server in its namespace: a handheld trusted to
// listen only, its records against an Xvfb of the test's own (an Xlib observer sees every input
// event the server makes), stand-in desktop entries for the media programs, a mocked logind on a
// private system bus (logind_mock.sh) for the power actions and a private PulseAudio
// (audio_server.sh) for its sound. Its input, media and power records reach none of them, its
// sound is served, and once the list gives it every right the same records act.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/desktop_fixture.h"
#include "helpers/records.h"
#include "support/client_helpers.h"
#include "support/server_process.h"
#include "x11/child_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

using test::record;

constexpr const char* kDropped = "dropped: outside its rights";

class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TW_LOGIND_LOG") == nullptr || std::getenv("TW_AUDIO_SERVER") == nullptr)
      GTEST_SKIP() << "run under logind_mock.sh and audio_server.sh";
    if (!test::onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    logPath_ = std::getenv("TW_LOGIND_LOG");
    logStart_ = test::StandInDesktop::read(logPath_).size();
    ASSERT_TRUE(x.start());
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ASSERT_TRUE(observer.start({TW_X11_OBSERVER}));
    ASSERT_EQ(observer.readLine(5000).value_or("none"), "ready");
    root_ = makeTempFolder("tw-e2e-rights");
    desktop = std::make_unique<test::StandInDesktop>(root_, TW_STANDIN_PROGRAM, true);
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->stderrText();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
  }

  // The server, its test networks trusted with `rights`.
  void startServer(const std::string& rights) {
    auto env = desktop->environment();
    env["DISPLAY"] = x.display();
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--headless"}, env);
    server->setTrusted({});
    allow(rights);
    server->start();
    ASSERT_TRUE(server->waitForStderr("Audio server: loopback of", 10s)) << server->stderrText();
    ASSERT_TRUE(server->waitForStderr("Input: XTest on display " + x.display(), 10s))
        << server->stderrText();
  }
  // Gives the test's networks `rights` in the list, as a person would from the command line.
  void allow(const std::string& rights) {
    for (const std::string& range : trustedRanges()) {
      std::string out;
      ASSERT_EQ(server->runCommand({"--trust", range, "--allow", rights}, &out), 0) << out;
    }
  }

  std::string logindCalls() const { return test::StandInDesktop::read(logPath_).substr(logStart_); }
  // The next observer event, without its time stamp.
  std::string next() {
    auto line = observer.readLine(5000);
    return line ? line->substr(0, line->find(" @")) : "(nothing)";
  }

  // Every record a handheld sends that is not sound: pointer, keys, text, the media programs and
  // the power actions.
  static void sendEverythingButSound(client::ClientConnection& c) {
    ASSERT_TRUE(c.send(record(kPointer, 3, -2, 0, 1)));
    ASSERT_TRUE(c.send(record(kPointer, 0, 0, 0, 0)));
    ASSERT_TRUE(c.send(record(kKey, 0x41, 0x1E, 0)));
    ASSERT_TRUE(c.send(record(kKey, 0x41, 0x1E, 2)));
    ASSERT_TRUE(c.send(record(kText, 2)));
    const uint8_t body[2] = {'x', 0};
    ASSERT_TRUE(c.sendBytes(body, sizeof(body)));
    for (uint16_t code : {kLaunchMediaPlayer, kLaunchMediaCenter, kShutDown, kSuspend, kHibernate})
      ASSERT_TRUE(c.sendSystem(code));
  }

  test::XServer x;
  char runtime[32] = "/tmp/tw-rights-e2e-XXXXXX";
  test::ChildProcess observer;
  std::string root_;
  std::unique_ptr<test::StandInDesktop> desktop;
  std::unique_ptr<ServerProcess> server;

 private:
  std::string logPath_;
  size_t logStart_ = 0;
};

TEST_F(RightsTest, AListenOnlyHandheldIsHeardButDrivesNothing) {
  startServer("listen");
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);

  // Its sound is served: the stream starts and frames arrive.
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  Received heard = receiveUntil(c, 10s, [](const Received& r) {
    return r.replies >= 1 && r.dataFrames + r.silentFrames >= 10;
  });
  ASSERT_GE(heard.replies, 1) << server->stderrText();
  EXPECT_EQ(heard.replyList[0].event, kStreamStarted);
  EXPECT_GE(heard.dataFrames + heard.silentFrames, 10);

  sendEverythingButSound(c);
  // Stream-off is answered after everything before it was handled: the connection goes on.
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  Received off = receiveUntil(c, 10s, [](const Received& r) {
    return !r.replyList.empty() && r.replyList.back().event == kStreamStopped;
  });
  ASSERT_FALSE(off.closed) << server->stderrText();
  ASSERT_FALSE(off.replyList.empty()) << server->stderrText();

  EXPECT_TRUE(logindCalls().empty()) << logindCalls();
  EXPECT_TRUE(
      server->waitForStderr(std::string("Record from 10.77.0.1 ") + kDropped + " (input)", 5s))
      << server->stderrText();
  // Ten records dropped, in one line and at most one count line for the rest.
  EXPECT_LE(server->stderrLinesWritten(kDropped), 2u) << server->stderrText();

  // Given every right, the same connection's next records act: the first event the display
  // sees is this motion, and the programs and logind get one call each, so nothing dropped
  // before reached them late.
  allow("listen,input,media,power");
  ASSERT_TRUE(c.send(record(kPointer, 4, 4, 0, 0)));
  EXPECT_EQ(next(), "motion 516 388");
  ASSERT_TRUE(c.sendSystem(kLaunchMediaCenter));
  ASSERT_TRUE(c.sendSystem(kSuspend));
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  awaitReplies(c, 1);
  const auto launches = desktop->waitForLaunches(1);
  ASSERT_EQ(launches.size(), 1u) << server->stderrText();
  EXPECT_EQ(launches[0].at("args"), "--center");
  const std::string calls = logindCalls();
  EXPECT_NE(calls.find(" Suspend False"), std::string::npos) << calls;
  EXPECT_EQ(calls.find('\n'), calls.size() - 1) << "one call\n" << calls;
}

// Without the right to listen a handheld's stream-on is not answered and no frame comes, as
// when no capture runs; its stream-off is answered. The same connection heard the sound while
// it had the right, so the capture was running.
TEST_F(RightsTest, WithoutListenAStreamOnIsNotAnsweredAndNoSoundComes) {
  startServer("listen,input,media,power");
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  Received heard = receiveUntil(c, 10s, [](const Received& r) {
    return r.replies >= 1 && r.dataFrames + r.silentFrames >= 1;
  });
  ASSERT_GE(heard.replies, 1) << server->stderrText();
  ASSERT_EQ(heard.replyList[0].event, kStreamStarted);
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  ASSERT_TRUE(receiveUntil(c, 10s, [](const Received& r) {
                return !r.replyList.empty() && r.replyList.back().event == kStreamStopped;
              }).replies >= 1);

  allow("input,media,power");
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  Received after = receiveUntil(c, 10s, [](const Received& r) {
    return !r.replyList.empty() && r.replyList.back().event == kStreamStopped;
  });
  ASSERT_EQ(after.replies, 1) << server->stderrText();
  EXPECT_EQ(after.replyList[0].event, kStreamStopped);
  EXPECT_EQ(after.dataFrames + after.silentFrames, 0);
  EXPECT_TRUE(
      server->waitForStderr(std::string("Record from 10.77.0.1 ") + kDropped + " (listen)", 5s))
      << server->stderrText();
  // Its input still acts.
  ASSERT_TRUE(c.send(record(kPointer, 4, 4, 0, 0)));
  EXPECT_EQ(next(), "motion 516 388");
}

}  // namespace
}  // namespace tw::e2e
