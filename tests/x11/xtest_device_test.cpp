// The XTest backend on its own, in a program without Qt, as the headless server runs it.
// Starts an Xvfb of its own; exits 77 (skipped) when Xvfb is not installed.
#include "platform/xtest/xtest_device.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/reopening_input_device.h"
#include "x11/child_process.h"

namespace tw {
namespace {

// The session's X server goes away: the device refuses events from then on, and the program
// lives on.
TEST(XTestDeviceTest, LostDisplayRefusesEventsWithoutEndingTheProgram) {
  test::XServer server;
  ASSERT_TRUE(server.start());
  const char* reason = nullptr;
  auto device = XTestDevice::open(server.display().c_str(), reason);
  ASSERT_TRUE(device) << reason;
  InputEvent motion;
  motion.dx = 1;
  EXPECT_EQ(device->inject(motion), 0);
  server.stop();
  int error = 0;
  for (int i = 0; i < 10 && error == 0; ++i) {
    // The first write after the server's end may still succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    error = device->inject(motion);
    if (error == 0) device->numLockOn();  // a round trip notices the loss
  }
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(device->inject(motion), EIO);
  EXPECT_FALSE(device->numLockOn());
}

// The headless program's device when its X server ends and another one comes up on the same
// display (the session ended and began again): the events fail meanwhile, then go to the new
// server, with no restart of the program.
TEST(XTestDeviceTest, ALostDisplayIsOpenedAgainOnceItIsBack) {
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "uinput is reachable here: it wins";
  // A display number far above the ones servers pick for themselves, so that no other test's
  // server takes it while this one is down.
  const std::string display = ":" + std::to_string(5000 + ::getpid() % 1000);
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_NE(::access(socket.c_str(), F_OK), 0) << display << " is taken";
  auto startServer = [&](test::ChildProcess& server) {
    if (!server.start(
            {"Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}))
      return false;
    for (int i = 0; i < 200 && ::access(socket.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ::access(socket.c_str(), F_OK) == 0;
  };
  test::ChildProcess first;
  ASSERT_TRUE(startServer(first));
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("TIDEWHISPER_INPUT", "xtest", 1);
  ReopeningInputDevice device(openInputDevice, std::chrono::milliseconds(20),
                              std::chrono::milliseconds(100));
  InputEvent motion;
  motion.dx = 1;
  int error = EIO;
  for (int i = 0; i < 50 && error != 0; ++i) {  // until the server takes connections
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    error = device.inject(motion);
  }
  ASSERT_EQ(error, 0);

  first.stop();
  for (int i = 0; i < 50 && error == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    error = device.inject(motion);
    if (error == 0) device.numLockOn();  // a round trip notices the loss
  }
  EXPECT_NE(error, 0);
  EXPECT_TRUE(device.lost());
  for (int i = 0; i < 10; ++i) EXPECT_NE(device.inject(motion), 0) << "no display yet";

  // A new X server on the same display.
  test::ChildProcess second;
  ASSERT_TRUE(startServer(second));
  error = EIO;
  for (int i = 0; i < 100 && error != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    error = device.inject(motion);
  }
  EXPECT_EQ(error, 0) << "the events reach the new server";
  EXPECT_FALSE(device.lost());
  ::unsetenv("TIDEWHISPER_INPUT");
}

TEST(XTestDeviceTest, OpenFailsWithAReasonWhereNoDisplayAnswers) {
  const char* reason = nullptr;
  EXPECT_FALSE(XTestDevice::open(":9999", reason));
  ASSERT_NE(reason, nullptr);
  EXPECT_STREQ(reason, "the X display cannot be opened");
}

// The one choice of backend, and its one debug line.
TEST(InputDeviceChoiceTest, XTestWhereADisplayAnswersElseNone) {
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "uinput is reachable here: it wins";
  test::XServer server;
  ASSERT_TRUE(server.start());
  ::setenv("DISPLAY", server.display().c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto xtest = openInputDevice();
  std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("Input: XTest on display " + server.display() + " (/dev/uinput: ", 0), 0u)
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_TRUE(xtest->typesCharacters());

  ::unsetenv("DISPLAY");
  ::testing::internal::CaptureStderr();
  auto none = openInputDevice();
  line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("Input: none (/dev/uinput: ", 0), 0u) << line;
  EXPECT_NE(line.find("XTest: DISPLAY is not set)"), std::string::npos) << line;
  InputEvent motion;
  EXPECT_EQ(none->inject(motion), ENODEV);
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!tw::test::onPath("Xvfb")) {
    std::fprintf(stderr, "Xvfb is not installed: skipped\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
