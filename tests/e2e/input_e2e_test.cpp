// The real server with the input backend it chooses itself: XTest on an Xvfb of the test's own,
// a real TCP client, and other real X clients seeing what the records become: an Xlib observer
// window for the raw events, xclip and a Qt text field for what text records and Unicode keys
// make of the display's clipboard and focused field.
//
// A server that runs without Qt (it was asked for a platform that is not there) has XTest on the
// display and no clipboard: a text record pastes nothing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "helpers/records.h"
#include "support/client_helpers.h"
#include "support/server_process.h"
#include "x11/child_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

using test::record;

// An Xvfb of the test's own that the server and the Qt processes of the test share: no session
// bus, a runtime folder of their own.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(x.start());
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->terminate(), 0) << server->stderrText();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
  }

  // The server in the environment above. The test's display is named explicitly: a server
  // started by the tests is otherwise kept off every display (and chooses XTest on this one).
  void startServer(std::map<std::string, std::string> env = {}) {
    env["DISPLAY"] = x.display();
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--headless"}, env);
    server->start();
  }

  test::XServer x;
  char runtime[32] = "/tmp/tw-input-e2e-XXXXXX";
  std::unique_ptr<ServerProcess> server;
};

class InputTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(observer.start({TW_X11_OBSERVER}));
    ASSERT_EQ(observer.readLine(5000).value_or("none"), "ready");
    startServer(serverEnvironment());
  }

  virtual std::map<std::string, std::string> serverEnvironment() { return {}; }

  // The next observer event, without its time stamp.
  std::string next() {
    auto line = observer.readLine(5000);
    return line ? line->substr(0, line->find(" @")) : "(nothing)";
  }

  test::ChildProcess observer;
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

  // Text: the paste chord after the text is placed, and nothing else.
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

// The server is asked for a Qt platform that has no display (the headless program of a user
// unit started before the desktop is the same): it runs without Qt, so without a clipboard, and
// drives the display through XTest.
class NoClipboardTest : public InputTest {
 protected:
  std::map<std::string, std::string> serverEnvironment() override {
    return {{"QT_QPA_PLATFORM", "wayland"}};
  }
};

TEST_F(NoClipboardTest, TextRecordPastesNothing) {
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ASSERT_TRUE(server->waitForStderr("Input: XTest on display " + x.display(), 5s))
      << server->stderrText();
  EXPECT_EQ(server->stderrCount("running without windows"), 1u) << server->stderrText();

  c.send(record(kText, 2));
  const uint8_t body[2] = {'x', 0};
  c.sendBytes(body, sizeof(body));
  c.send(record(kKey, 0x41, 0x1E, 0));
  c.send(record(kKey, 0x41, 0x1E, 2));
  EXPECT_EQ(next(), "key-press 38 0x61") << "no Ctrl+V before the key that follows";
  EXPECT_EQ(next(), "key-release 38 0x61");
  EXPECT_EQ(server->stderrCount("Text not pasted: the clipboard could not be set"), 1u)
      << server->stderrText();
}

// A Qt text field of another process holds the focus; the headless server owns the clipboard
// through its own Qt application.
class TextTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test::onPath("xclip")) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(field.start({TW_X11_TEXT_FIELD}));
    ASSERT_EQ(field.readLine(10000).value_or("none"), "ready");
    startServer();
  }

  // The field's text after its next change, as the field writes it.
  std::string nextText() { return field.readLine(5000).value_or("(nothing)"); }

  // What another X client reads from the display's clipboard.
  static std::string readClipboard() {
    std::string text;
    FILE* pipe = ::popen("xclip -o -selection clipboard 2>/dev/null", "r");
    if (pipe == nullptr) return "(xclip failed)";
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, got);
    ::pclose(pipe);
    return text;
  }

  static std::vector<uint8_t> utf16(std::u16string_view units) {
    std::vector<uint8_t> bytes;
    for (char16_t u : units) {
      bytes.push_back(static_cast<uint8_t>(u & 0xFF));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
  }

  test::ChildProcess field;
};

TEST_F(TextTest, TextReachesTheClipboardAndIsPastedIntoTheFocusedField) {
  client::ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  std::vector<uint8_t> body = utf16(u"a\nb");
  c.send(record(kText, static_cast<int>(body.size())));
  c.sendBytes(body.data(), body.size());
  EXPECT_EQ(nextText(), "text a\\nb");
  EXPECT_EQ(readClipboard(), "a\nb") << "LF on the display, whatever the record carried";

  // Characters outside Latin-1, a surrogate pair among them, typed by Unicode key records (down,
  // then up) on the same connection: the stream stayed in step after the text body.
  for (int unit : {0x0416, 0xD83D, 0xDE00}) {
    c.send(record(kKey, 0, unit, 4));
    c.send(record(kKey, 0, unit, 6));
  }
  EXPECT_EQ(nextText(), "text a\\nb\u0416");
  EXPECT_EQ(nextText(), "text a\\nb\u0416\U0001F600");
  EXPECT_EQ(readClipboard(), "a\nb") << "typed characters leave the clipboard alone";
}

}  // namespace
}  // namespace tw::e2e
