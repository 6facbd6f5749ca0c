// The program's close while its client has queued a backlog of records on the connection: the
// real server in its namespace, a real TCP client, a mocked logind on a private system bus (run
// under logind_mock.sh) and, for the keys, an Xvfb of the test's own whose clipboard the headless
// program uses. From the close on no queued record is carried out, a queued power-off included,
// and the process ends without working through the backlog.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers/desktop_fixture.h"
#include "helpers/records.h"
#include "link/key_translation.h"
#include "support/client_helpers.h"
#include "support/server_process.h"
#include "x11/child_process.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

using test::record;

class ExitWithABacklog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TW_LOGIND_LOG") == nullptr)
      GTEST_SKIP() << "needs the mocked logind: run under logind_mock.sh";
    logPath_ = std::getenv("TW_LOGIND_LOG");
    logStart_ = test::StandInDesktop::read(logPath_).size();
  }

  // Every call logind received since the test began. The server asks logind for a power action
  // and waits for its answer, and the mock writes a call to its log before it answers: once the
  // server has ended, every call it made is in the log.
  std::string logindCalls() const { return test::StandInDesktop::read(logPath_).substr(logStart_); }

  // The backlog in one go, then the power-off code behind it.
  static void queue(client::ClientConnection& c, const std::vector<ControlCommand>& records) {
    std::vector<uint8_t> bytes;
    for (const ControlCommand& r : records) {
      uint8_t wire[kCommandSize];
      r.encode(wire);
      bytes.insert(bytes.end(), wire, wire + kCommandSize);
    }
    ControlCommand powerOff = record(kSystem, kShutDown);
    uint8_t wire[kCommandSize];
    powerOff.encode(wire);
    bytes.insert(bytes.end(), wire, wire + kCommandSize);
    ASSERT_TRUE(c.sendBytes(bytes.data(), bytes.size()));
  }

  // Whether some program owns the clipboard of `display`, within `timeout`: the headless program
  // takes it for the first key it carries out.
  static bool clipboardOwned(const std::string& display, std::chrono::milliseconds timeout) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) return false;
    const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    bool owned = XGetSelectionOwner(x, clipboard) != None;
    for (auto end = std::chrono::steady_clock::now() + timeout;
         !owned && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
      owned = XGetSelectionOwner(x, clipboard) != None;
    XCloseDisplay(x);
    return owned;
  }

 private:
  std::string logPath_;
  size_t logStart_ = 0;
};

// 400 pointer records (4 s of work at their pace), each followed by a stream switch off, and a
// power-off behind them. Every switch is answered with a reply, so the replies the client
// receives count what was carried out (the server's debug lines are folded when they repeat, so
// they cannot tell when a record ran).
TEST_F(ExitWithABacklog, QueuedPointerRecordsAndAPowerOffAreDropped) {
  ServerProcess server;
  server.start();
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0) << server.stderrText();
  std::vector<ControlCommand> backlog;
  for (int i = 0; i < 400; ++i) {
    backlog.push_back(record(kPointer, 1, 1));
    backlog.push_back(record(kSystem, kStreamOff));
  }
  queue(c, backlog);

  // The bytes of the replies that have arrived so far, then of all that arrive until the close.
  auto replyBytes = [&](bool untilClosed) {
    size_t bytes = 0;
    uint8_t buffer[4096];
    for (;;) {
      pollfd wait{c.fd(), POLLIN, 0};
      if (::poll(&wait, 1, untilClosed ? 15000 : 0) <= 0) break;
      ssize_t n = ::recv(c.fd(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
    }
    return bytes;
  };
  // The server has begun on the backlog once its first replies are here.
  size_t before = 0;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       before <= kBanner.size() && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    before += replyBytes(false);
  ASSERT_GT(before, kBanner.size()) << "the server works on the backlog";
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
  const size_t carriedOut = replyBytes(true) / kReplySize;
  // Only the records begun while the signal reached the server thread, not the rest.
  // (Far fewer than the 400 queued: the bound leaves room for a machine that is slow to deliver
  // the signal.)
  EXPECT_LT(carriedOut, 100u) << carriedOut << " records carried out after SIGTERM";
  EXPECT_EQ(logindCalls(), "") << "no power call";
}

// 200 Unicode keys, each placed on the display's clipboard and pasted. Once the close has begun,
// the program's thread that owns the clipboard is waiting for the control server, so each key
// still carried out would wait for the clipboard until it gives up.
TEST_F(ExitWithABacklog, QueuedUnicodeKeysAreDroppedAndTheCloseDoesNotWaitForTheClipboard) {
  if (!test::onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  test::XServer x;
  ASSERT_TRUE(x.start());
  char runtime[] = "/tmp/tw-exit-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(runtime), nullptr);
  {
    // The keys go by the clipboard, as they do with a kernel input device.
    ServerProcess server({"--headless"}, {{"DISPLAY", x.display()},
                                          {"TIDEWHISPER_INPUT", "none"},
                                          {"XDG_RUNTIME_DIR", runtime},
                                          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    server.start();
    client::ClientConnection c = connectToServer();
    ASSERT_GE(c.fd(), 0) << server.stderrText();
    std::vector<ControlCommand> keys;
    for (int i = 0; i < 200; ++i) {
      const int unit = 0x3B1 + i % 20;  // Greek letters
      keys.push_back(record(kKey, 0, unit, kKeyEventUnicode));
      keys.push_back(record(kKey, 0, unit, kKeyEventUnicode | kKeyEventKeyUp));
    }
    ASSERT_FALSE(clipboardOwned(x.display(), 0ms)) << "the clipboard is free before the keys";
    queue(c, keys);
    ASSERT_TRUE(clipboardOwned(x.display(), 10s)) << "the server works on the keys";

    // A bound far beyond a prompt close and far below what the backlog's clipboard waits would
    // take (two seconds for each key); past it the server is killed and the status is -1.
    EXPECT_EQ(server.terminate(15s), 0) << server.stderrText();
    EXPECT_EQ(server.stderrCount("Clipboard not set"), 0u) << server.stderrText();
  }
  EXPECT_EQ(logindCalls(), "") << "no power call";
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
}

}  // namespace
}  // namespace tw::e2e
