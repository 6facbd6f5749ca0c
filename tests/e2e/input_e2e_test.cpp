// The real server with the input backend it chooses itself: XTest on an Xvfb of the test's own,
// an Xlib observer window seeing what the records become, a real TCP client.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "support/client_helpers.h"
#include "support/server_process.h"
#include "x11/child_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

ControlCommand record(uint16_t type, int a0, int a1 = 0, int a2 = 0, int a3 = 0) {
  ControlCommand c;
  c.type = type;
  c.args = {static_cast<uint16_t>(a0), static_cast<uint16_t>(a1), static_cast<uint16_t>(a2),
            static_cast<uint16_t>(a3)};
  return c;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(x.start());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_TRUE(observer.start({TW_X11_OBSERVER}));
    ASSERT_EQ(observer.readLine(5000).value_or("none"), "ready");
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--headless"},
        std::map<std::string, std::string>{{"DISPLAY", x.display()}});
    server->start();
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->stderrText();
    }
  }

  // The next observer event, without its time stamp.
  std::string next() {
    auto line = observer.readLine(5000);
    return line ? line->substr(0, line->find(" @")) : "(nothing)";
  }

  test::XServer x;
  test::ChildProcess observer;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(InputTest, RecordsActOnTheDisplayTheServerChoseAtStartUp) {
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  EXPECT_TRUE(server->waitForStderr("Input: XTest on display " + x.display(), 5s))
      << server->stderrText();
  EXPECT_EQ(server->stderrCount("Input: "), 1u) << "one choice, one line";

  c.send(record(kPointer, 3, -2, 0, 1));
  EXPECT_EQ(next(), "motion 515 382");
  EXPECT_EQ(next(), "button-press 1");
  c.send(record(kKey, 0x41, 0x1E, 0));
  c.send(record(kKey, 0x41, 0x1E, 2));
  EXPECT_EQ(next(), "key-press 38 0x61");
  EXPECT_EQ(next(), "key-release 38 0x61");

  // Without a desktop clipboard the text cannot be placed; the paste chord still goes out.
  c.send(record(kText, 2));
  const uint8_t body[2] = {'x', 0};
  c.sendBytes(body, sizeof(body));
  EXPECT_EQ(next(), "key-press 37 0xffe3");
  EXPECT_EQ(next(), "key-press 55 0x76");
  EXPECT_EQ(next(), "key-release 55 0x76");
  EXPECT_EQ(next(), "key-release 37 0xffe3");

  // The client drops with Shift held: the server lets it go; the button stays for the next one.
  c.send(record(kKey, 0xA1, 0x36, 0));
  EXPECT_EQ(next(), "key-press 62 0xffe2");
  c.reset();
  EXPECT_EQ(next(), "key-release 62 0xffe2");
  client::ClientConnection d = connectToServer();
  d.send(record(kPointer, 0, 0, 0, 0));
  EXPECT_EQ(next(), "button-release 1");
}

}  // namespace
}  // namespace tw::e2e
