// The real server in a network namespace of its own, driven by a real TCP client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <thread>

#include "support/client_helpers.h"
#include "support/server_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using client::ClientConnection;

ControlCommand systemRecord(uint16_t code) {
  ControlCommand c;
  c.type = kSystem;
  c.args[0] = code;
  return c;
}

std::vector<uint8_t> bytesOf(const ControlCommand& c) {
  std::vector<uint8_t> bytes(kCommandSize);
  c.encode(bytes.data());
  return bytes;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  void TearDown() override { EXPECT_EQ(server.terminate(), 0) << server.stderrText(); }

  ServerProcess server;
};

TEST_F(LinkTest, BannerFirstThenWholeRecordsHoweverTheyArrive) {
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  EXPECT_EQ(receiveFor(c, 300ms).replies, 0) << "nothing but the banner until the client speaks";

  // One record in two pieces is carried out once.
  auto off = bytesOf(systemRecord(kStreamOff));
  ASSERT_TRUE(c.sendBytes(off.data(), 5));
  ASSERT_TRUE(waitUntilServerHasRead(c.fd())) << "the first piece read on its own";
  ASSERT_TRUE(c.sendBytes(off.data() + 5, 7));
  Received got = awaitReplies(c, 1);
  ASSERT_EQ(got.replies, 1);
  EXPECT_EQ(got.replyList[0].event, kStreamStopped);
  EXPECT_EQ(got.replyList[0].sampleRate, 0u) << "no capture has started yet";
  EXPECT_EQ(got.replyList[0].channels, 0u);
  EXPECT_EQ(got.replyList[0].bitsPerSample, 0u);

  // Three records in one segment, the middle one of an unknown type, differing tags.
  ControlCommand unknown;
  unknown.type = 9;
  unknown.args[0] = kStreamOff;
  ControlCommand tagged = systemRecord(kStreamOff);
  tagged.tag = 0xABCD;
  std::vector<uint8_t> three = bytesOf(systemRecord(kStreamOff));
  for (const auto& c2 : {unknown, tagged}) {
    auto b = bytesOf(c2);
    three.insert(three.end(), b.begin(), b.end());
  }
  ASSERT_TRUE(c.sendBytes(three.data(), three.size()));
  EXPECT_EQ(awaitReplies(c, 2).replies, 2);
}

// Text records whose announced length cannot be placed must not put the stream out of step:
// the record after the body is still found where it starts.
TEST_F(LinkTest, MalformedTextBodiesKeepTheStreamInStep) {
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  for (int16_t length : {int16_t{-4}, int16_t{3}, int16_t{12000}, int16_t{32767}, int16_t{0}}) {
    ControlCommand text;
    text.type = kText;
    text.args[0] = static_cast<uint16_t>(length);
    std::vector<uint8_t> bytes = bytesOf(text);
    if (length > 0) bytes.resize(bytes.size() + static_cast<size_t>(length), 0x7F);
    auto off = bytesOf(systemRecord(kStreamOff));
    bytes.insert(bytes.end(), off.begin(), off.end());
    ASSERT_TRUE(c.sendBytes(bytes.data(), bytes.size()));
    Received got = awaitReplies(c, 1);
    EXPECT_EQ(got.replies, 1) << "length " << length;
    EXPECT_FALSE(got.closed) << "length " << length;
  }
}

// A client that makes a debug line per record cannot flood the log: thousands of negative text
// lengths are written as a few lines that count them all.
TEST_F(LinkTest, AFloodOfNegativeTextLengthsWritesABoundedNumberOfLines) {
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  const auto start = std::chrono::steady_clock::now();
  constexpr size_t kRecords = 3000;
  ControlCommand text;
  text.type = kText;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < kRecords; ++i) {
    // A different length each time: the lines are the same all the same.
    text.args[0] = static_cast<uint16_t>(-1 - static_cast<int>(i));
    auto one = bytesOf(text);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  auto off = bytesOf(systemRecord(kStreamOff));
  bytes.insert(bytes.end(), off.begin(), off.end());
  ASSERT_TRUE(c.sendBytes(bytes.data(), bytes.size()));
  // The server takes about a millisecond a record: the reply comes after seconds of flood.
  client::Incoming in;
  for (int i = 0; i < 30; ++i) {
    in = c.receive(1000);
    if (in.kind != client::Incoming::kTimeout) break;
  }
  ASSERT_EQ(in.kind, client::Incoming::kReply) << "every record carried out";

  // The last count line is written a second after the flood at the latest.
  const std::string line = "Text record with a negative length: no body read";
  for (int i = 0; i < 250 && server.stderrCount(line) < kRecords; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.stderrCount(line), kRecords) << "every record accounted for";
  // The first line, then one count line a second while the flood lasts, and one after it.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_LE(server.stderrLinesWritten(line), static_cast<size_t>(seconds) + 3);
  EXPECT_GE(server.stderrLinesWritten(line), 2u) << "the line, then its count";
}

TEST_F(LinkTest, StreamOnWithCaptureStoppedSendsSilenceNotAReply) {
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  // One silent frame per 250 ms window; a reply or data would have come before the third.
  Received got = receiveUntil(c, 10s, [](const Received& r) { return r.silentFrames >= 3; });
  EXPECT_EQ(got.replies, 0);
  EXPECT_EQ(got.dataFrames, 0);
  EXPECT_GE(got.silentFrames, 3);

  ASSERT_TRUE(c.sendSystem(kStreamOff));
  got = receiveUntil(c, 5s, [](const Received& r) { return r.replies >= 1; });
  ASSERT_EQ(got.replies, 1);
  EXPECT_EQ(got.replyList[0].event, kStreamStopped);
  EXPECT_EQ(receiveFor(c, 600ms).silentFrames, 0) << "silence stops with the stream";
  EXPECT_GE(server.stderrCount("Send silent packet"), 3u);
}

TEST_F(LinkTest, OrderlyCloseAndResetLeaveTheSameState) {
  struct Case {
    bool reset;
    const char* line;
  } cases[] = {{false, "Socket disconnected.....\n"}, {true, "Socket disconnected...\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    {
      ClientConnection first = connectToServer();
      ASSERT_GE(first.fd(), 0);
      ASSERT_TRUE(first.sendSystem(kStreamOn));
      ASSERT_GE(receiveUntil(first, 10s, [](const Received& r) { return r.silentFrames >= 1; })
                    .silentFrames,
                1);  // one per 250 ms window
      if (k.reset) {
        first.reset();
      } else {
        first.close();
      }
    }
    ASSERT_TRUE(server.waitForStderr(k.line, 2s)) << server.stderrText();
    if (!k.reset) {
      EXPECT_EQ(server.stderrCount("Socket disconnected...\n"), 0u);
    }

    ClientConnection next = connectToServer();
    ASSERT_GE(next.fd(), 0) << "the next client gets its banner";
    EXPECT_EQ(receiveFor(next, 600ms).silentFrames, 0) << "the stream is off for a new client";
    ASSERT_TRUE(next.sendSystem(kStreamOff));
    EXPECT_EQ(awaitReplies(next, 1).replies, 1);
  }
}

TEST_F(LinkTest, SecondClientWaitsInTheBacklogUntilTheFirstLeaves) {
  ClientConnection first = connectToServer();
  ASSERT_GE(first.fd(), 0);

  ClientConnection second;
  std::string error;
  ASSERT_TRUE(second.connect(serverAddress(), client::kDefaultPort, error)) << error;
  EXPECT_EQ(second.receive(500).kind, client::Incoming::kTimeout)
      << "no banner while one is served";

  first.close();
  EXPECT_TRUE(second.readBanner(error, 3000)) << error;
  ASSERT_TRUE(second.sendSystem(kStreamOff));
  EXPECT_EQ(awaitReplies(second, 1).replies, 1);
}

TEST_F(LinkTest, ExitWhileAClientIsConnectedClosesItAndTheNextRunBindsAgain) {
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ASSERT_TRUE(c.sendSystem(kStreamOn));
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
  EXPECT_TRUE(receiveFor(c, 2s).closed) << "the client sees its connection end";

  // The server closed first, so its side of the connection lingers in TIME_WAIT; a new run must
  // still be able to listen on the port.
  server.start();
  ClientConnection again = connectToServer();
  EXPECT_GE(again.fd(), 0);
  EXPECT_EQ(server.stderrCount("Binding socket failed"), 0u) << server.stderrText();
}

TEST(LinkStartup, PortTakenReportsTheBindFailureAndTheRestKeepsRunning) {
  // Another program listening on the port; it may rebind past earlier tests' TIME_WAIT, but an
  // active listener still keeps everyone else out.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(client::kDefaultPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ServerProcess server;
  server.start();
  EXPECT_TRUE(server.waitForStderr("Error: Binding socket failed. Error: 98", 5s))
      << server.stderrText();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.running()) << "the rest of the program goes on";
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
  ::close(holder);
}

TEST(LinkStartup, SecondInstanceSaysSoAndExitsWhileTheFirstKeepsServing) {
  ServerProcess first;
  first.start();
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);

  ServerProcess second;
  second.setLockFolder(first.lockFolder());
  second.start();
  EXPECT_EQ(second.waitExit(5s), 1) << "a start-up that stops is a failure";
  EXPECT_NE(second.stderrText().find("Tidewhisper: Tidewhisper is already running!"),
            std::string::npos)
      << second.stderrText();
  // Nor did it make an input device on the way: a kernel one would have shown itself to the
  // desktop as another keyboard and mouse.
  EXPECT_EQ(second.stderrCount("Input:"), 0u) << second.stderrText();

  ASSERT_TRUE(c.sendSystem(kStreamOff));
  EXPECT_EQ(awaitReplies(c, 1).replies, 1) << "the first copy keeps its client";
  c.close();
  EXPECT_EQ(first.terminate(), 0) << first.stderrText();
}

// A login before the network has an address: no adapter qualifies. Rather than stay alive with
// no listener and the instance guard held, the process ends with a failure a service manager
// restarts, and the guard is free for the next start.
TEST(LinkStartup, AStartUpThatStopsEndsTheProcessWithAFailure) {
  const std::string bare = "tw-e2e-" + std::to_string(::getpid()) + "-bare";
  ASSERT_EQ(std::system(("ip netns add " + bare).c_str()), 0);
  ServerProcess server;
  server.setPrefix({"ip", "netns", "exec", bare});
  server.start();
  int status = server.waitExit(10s);
  std::system(("ip netns del " + bare).c_str());
  EXPECT_EQ(status, 1) << server.stderrText();
  EXPECT_NE(server.stderrText().find("Error: Cannot find local IP address!"), std::string::npos)
      << server.stderrText();

  ServerProcess again;
  again.setLockFolder(server.lockFolder());
  again.start();
  ClientConnection c = connectToServer();
  EXPECT_GE(c.fd(), 0) << "the guard was given back";
  c.close();
  EXPECT_EQ(again.terminate(), 0) << again.stderrText();
}

// Under nohup SIGHUP arrives ignored, and stays so; SIGTERM still closes the server.
TEST(LinkSignals, AHangupIgnoredByTheParentStaysIgnored) {
  ServerProcess server;
  server.setPrefix({"nohup"});
  server.start();
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  ::kill(server.pid(), SIGHUP);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server.running()) << server.stderrText();
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  EXPECT_EQ(awaitReplies(c, 1).replies, 1) << "still serving its client";
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();
}

// A DISPLAY left over from a session that ended names a display nothing serves: both starts
// run headless without Qt instead of aborting, serve a client and close on SIGTERM.
TEST(LinkStartup, AStaleDisplayRunsHeadless) {
  for (const auto& args : {std::vector<std::string>{"--headless"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "windowed start" : "--headless");
    ServerProcess server(args, {{"DISPLAY", ":987"}});
    server.start();
    ClientConnection c = connectToServer();
    ASSERT_GE(c.fd(), 0) << server.stderrText();
    EXPECT_TRUE(server.waitForStderr("No desktop reachable", 1s)) << server.stderrText();
    c.close();
    EXPECT_EQ(server.terminate(), 0) << server.stderrText();
  }
}

}  // namespace
}  // namespace tw::e2e
