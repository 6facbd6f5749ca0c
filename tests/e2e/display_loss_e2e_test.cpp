// The display goes away under a running server that records: the X server of the test's own ends
// as the session would. The windowed program, and the headless one that uses the display for its
// clipboard, go through the one close path (the recording is finished, the client's connection
// ends) and exit with a failure, so that a service manager starts them again.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/client_helpers.h"
#include "support/server_process.h"
#include "x11/child_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DisplayLoss, TheServerClosesFinishesItsRecordingAndExitsWithAFailure) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "run through audio_server.sh";
  if (!test::onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* ready;  // the line that says the program is on the display
  } rows[] = {
      {"windowed", {}, "Desktop front end on the xcb platform"},
      {"headless on the display", {"--headless"}, "Input: XTest on display"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::XServer x;
    ASSERT_TRUE(x.start());
    char runtime[] = "/tmp/tw-display-loss-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    const std::string folder = makeTempFolder("tw-display-loss");
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--record", folder + "/take.wav"});
    ServerProcess server(args, {{"DISPLAY", x.display()},
                                {"XDG_RUNTIME_DIR", runtime},
                                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    server.start();
    ASSERT_TRUE(server.waitForStderr(row.ready, 15s)) << server.stderrText();
    client::ClientConnection c = connectToServer();
    ASSERT_GE(c.fd(), 0) << server.stderrText();
    // About a second of audio on its way into the file.
    for (int i = 0; i < 100 && readFile(folder + "/take.wav").size() < 44 + 44100; ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_GT(readFile(folder + "/take.wav").size(), 44u + 44100u) << server.stderrText();

    x.stop();
    EXPECT_EQ(server.waitExit(20s), 1) << server.stderrText();
    EXPECT_TRUE(receiveFor(c, 1s).closed) << "the client's connection ended";

    std::vector<uint8_t> file = readFile(folder + "/take.wav");
    ASSERT_GE(file.size(), 44u);
    auto u32 = [&](size_t at) {
      return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t{file[at + 3]} << 24;
    };
    EXPECT_EQ(u32(40), file.size() - 44) << "the data size";
    EXPECT_EQ(u32(4), file.size() - 8) << "the RIFF size";
    EXPECT_NE(server.stderrText().find("Closed after the display was lost"), std::string::npos)
        << server.stderrText();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
  }
}

}  // namespace
}  // namespace tw::e2e
