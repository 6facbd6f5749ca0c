// Clients that go wrong, against the real server in a network namespace of its own with a real
// audio server behind it (netns_run.sh --far, audio_server.sh pulseaudio): clients that reset in
// the middle of anything, that stop reading, whose link drops, and a thousand that come and go.
// Whatever the client did, the next one gets its banner first, the right replies and a contiguous
// stream, from the same server process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "helpers/process_counters.h"
#include "support/client_helpers.h"
#include "support/server_process.h"
#include "support/ssdp_receiver.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using client::ClientConnection;
using client::Incoming;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The next client's view of a healthy server: after the banner (read by connectToServer), a
// stream-off reply, then a stream-on reply for the loopback format and `frames` data frames whose
// sequence numbers follow one another, nothing out of step.
void expectHealthyClient(ClientConnection& c, int frames = 60) {
  ASSERT_GE(c.fd(), 0) << "the next client gets its banner";
  ASSERT_TRUE(c.sendSystem(kStreamOff));
  Received off = awaitReplies(c, 1);
  ASSERT_EQ(off.replies, 1);
  EXPECT_EQ(off.replyList[0].event, kStreamStopped);
  EXPECT_EQ(off.dataFrames + off.silentFrames, 0) << "no stream before it is asked for";

  ASSERT_TRUE(c.sendSystem(kStreamOn));
  int replies = 0, data = 0, gaps = 0;
  uint32_t last = 0;
  auto deadline = Clock::now() + 10s;
  while (data < frames && Clock::now() < deadline) {
    Incoming in = c.receive(1000);
    if (in.kind == Incoming::kReply) {
      ++replies;
      EXPECT_EQ(in.reply.event, kStreamStarted);
      EXPECT_EQ(in.reply.sampleRate, 44100u);
      EXPECT_EQ(in.reply.bitsPerSample, 16u);
    } else if (in.kind == Incoming::kFrame) {
      if (in.silent()) continue;
      if (data > 0 && in.sequence != last + 1) ++gaps;
      last = in.sequence;
      ++data;
    } else if (in.kind != Incoming::kTimeout) {
      ADD_FAILURE() << "the stream broke or went out of step (kind " << in.kind << ")";
      return;
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(data, frames) << "data frames flow";
  EXPECT_EQ(gaps, 0) << "sequence numbers follow one another";
}

// Connects from the far namespace, behind the peer: the one client whose link a test can drop.
ClientConnection connectFromFar() {
  ClientConnection c;
  std::string error;
  std::thread inFar([&] {
    int space = ::open(("/run/netns/" + env("TW_E2E_FAR_NS")).c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0 || ::setns(space, CLONE_NEWNET) != 0) {
      error = "cannot enter the far namespace";
    } else if (!c.connect(serverAddress(), client::kDefaultPort, error) || !c.readBanner(error)) {
      c = ClientConnection();
    }
    if (space >= 0) ::close(space);
  });
  inFar.join();
  EXPECT_TRUE(error.empty()) << error;
  return c;
}

// Down takes the far namespace's route with it; up puts it back.
void setFarLink(bool up) {
  std::string ns = env("TW_E2E_FAR_NS");
  std::string command =
      "ip -n " + ns + " link set " + env("TW_E2E_FAR_LINK") +
      (up ? " up && ip -n " + ns + " route replace default via 10.77.1.1" : " down");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("PULSE_SERVER").empty() || env("TW_E2E_FAR_NS").empty())
      GTEST_SKIP() << "run through netns_run.sh --far and audio_server.sh";
    server.start();
    // Capture starts at the end of start-up, after the listener, and only a running capture
    // answers a stream-on: the cases begin once a probe's is answered.
    bool answered = false;
    for (auto deadline = Clock::now() + 10s; !answered && Clock::now() < deadline;) {
      ClientConnection probe = connectToServer();
      ASSERT_GE(probe.fd(), 0);
      ASSERT_TRUE(probe.sendSystem(kStreamOn));
      answered = receiveFor(probe, 200ms).replies > 0;
    }
    ASSERT_TRUE(answered) << server.stderrText();
    pid = server.pid();
  }
  void TearDown() override {
    if (pid < 0) return;
    EXPECT_TRUE(server.running()) << "the same server process throughout";
    EXPECT_EQ(server.pid(), pid);
    EXPECT_EQ(server.terminate(), 0) << server.stderrText();
  }

  ServerProcess server;
  pid_t pid = -1;
};

TEST_F(FaultTest, AClientThatResetsInTheMiddleOfAnythingLeavesTheNextAWholeStream) {
  auto streamOn = [](ClientConnection& c) {
    ASSERT_TRUE(c.sendSystem(kStreamOn));
    ASSERT_EQ(c.receive(10000).kind, Incoming::kReply);
  };
  const struct {
    const char* what;
    std::function<void(ClientConnection&)> act;
  } cases[] = {
      {"in the middle of a frame it receives",
       [&](ClientConnection& c) {
         streamOn(c);
         ASSERT_EQ(c.receive(2000).kind, Incoming::kFrame);
         uint8_t part[500];
         ASSERT_EQ(::recv(c.fd(), part, sizeof(part), MSG_WAITALL), 500);
       }},
      {"in the middle of a record it sends",
       [&](ClientConnection& c) {
         streamOn(c);
         ControlCommand off;
         off.type = kSystem;
         off.args[0] = kStreamOff;
         uint8_t bytes[kCommandSize];
         off.encode(bytes);
         ASSERT_TRUE(c.sendBytes(bytes, 5));
         ASSERT_TRUE(waitUntilServerHasRead(c.fd())) << "the piece was read";
       }},
      {"in the middle of a text body it sends",
       [&](ClientConnection& c) {
         ControlCommand text;
         text.type = kText;
         text.args[0] = 400;
         uint8_t bytes[kCommandSize + 120] = {};
         text.encode(bytes);
         ASSERT_TRUE(c.sendBytes(bytes, sizeof(bytes)));
         ASSERT_TRUE(waitUntilServerHasRead(c.fd())) << "the piece was read";
       }},
      {"after it stopped reading until the windows were full",
       [&](ClientConnection& c) {
         shrinkReceiveBuffer(c.fd());
         streamOn(c);
         ASSERT_TRUE(waitUntilWindowsAreFull(c.fd()));
       }},
  };
  // A reset that a send meets first reaches the server's read as an end of the connection
  // (five dots), one that the read meets as a failure (three dots): either ends it, with one line.
  // The server writes that line some time after the client has gone, so the count to wait for is
  // kept here, one per connection the test has ended, never read back from the log: a line still
  // to come from an earlier connection (the fixture's first client included) would otherwise pass
  // for the awaited one and every later count would be one short.
  auto waitForEnds = [&](size_t count) {
    for (int i = 0; i < 250 && server.stderrCount("Socket disconnected") < count; ++i)
      std::this_thread::sleep_for(20ms);
    return server.stderrCount("Socket disconnected") == count;
  };
  size_t ended = 1;  // the fixture's first client
  ASSERT_TRUE(waitForEnds(ended)) << server.stderrText();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    {
      ClientConnection c = connectToServer();
      ASSERT_GE(c.fd(), 0);
      k.act(c);
      c.reset();
    }
    ASSERT_TRUE(waitForEnds(ended + 1)) << server.stderrText();
    ClientConnection next = connectToServer();
    expectHealthyClient(next);
    next.close();
    ASSERT_TRUE(waitForEnds(ended + 2)) << server.stderrText();
    ended += 2;
  }
}

// A client that is alive but stops reading blocks the capture path in a send. The user timeout
// ends its connection once its window has stayed shut for the chosen time; the client that waits
// in the backlog is then served.
TEST_F(FaultTest, AClientThatStopsReadingForGoodIsDroppedAndTheNextServed) {
  ClientConnection stalled = connectToServer();
  ASSERT_GE(stalled.fd(), 0);
  shrinkReceiveBuffer(stalled.fd());
  ASSERT_TRUE(stalled.sendSystem(kStreamOn));
  ASSERT_TRUE(waitUntilWindowsAreFull(stalled.fd()));

  auto start = Clock::now();
  ClientConnection next;
  std::string error;
  ASSERT_TRUE(next.connect(serverAddress(), client::kDefaultPort, error)) << error;
  ASSERT_TRUE(next.readBanner(error, 60000)) << "never served: " << error;
  std::printf("stalled client dropped and the next served after %.1f s\n", secondsSince(start));
  // The timed-out connection ends through whichever of the blocked send and the read meets the
  // time-out first (five or three dots). Its line is made before the next client is accepted; a
  // repeat of the fixture client's line within a second reaches the log as a count, a second on.
  for (int i = 0; i < 150 && server.stderrCount("Socket disconnected") < 2; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.stderrCount("Socket disconnected"), 2u)
      << "the fixture's client, the stalled one";
  expectHealthyClient(next);
}

// The far client's link goes down, with data in flight or with the connection idle. The server
// notices within the chosen figures, announces itself again and serves the next client.
TEST_F(FaultTest, AClientWhoseLinkGoesDownIsDroppedAndTheNextServed) {
  const struct {
    const char* what;
    bool streaming;
    std::chrono::seconds limit;  // well above the figure, far below the system's 15 minutes
  } cases[] = {{"while streaming", true, 30s}, {"while idle", false, 60s}};
  SsdpReceiver ssdp({serverAddress()});  // on the server's interface
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ClientConnection far = connectFromFar();
    ASSERT_GE(far.fd(), 0);
    if (k.streaming) {
      ASSERT_TRUE(far.sendSystem(kStreamOn));
      ASSERT_GE(
          receiveUntil(far, 10s, [](const Received& r) { return r.dataFrames >= 10; }).dataFrames,
          10);
    } else {
      ASSERT_TRUE(far.sendSystem(kStreamOff));
      ASSERT_EQ(awaitReplies(far, 1).replies, 1);
    }
    ssdp.drain();
    EXPECT_TRUE(ssdp.first(1200ms).empty()) << "no announcements while a client is connected";

    auto start = Clock::now();
    setFarLink(false);
    ASSERT_FALSE(ssdp.first(k.limit).empty()) << "announcements never resumed";
    std::printf("link down %s: announcements resumed after %.1f s\n", k.what, secondsSince(start));
    ClientConnection next = connectToServer();
    expectHealthyClient(next);
    next.close();
    setFarLink(true);
  }
}

// Connect and close, connect and reset, some of them while streaming: every client gets its
// banner, and the server keeps no descriptor or memory of the ones that left.
TEST_F(FaultTest, AThousandClientsComeAndGoAndLeaveNothingBehind) {
  size_t descriptors = 0;
  long resident = 0;
  int banners = 0;
  auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    ClientConnection c = connectToServer();
    if (c.fd() < 0) break;
    ++banners;
    if (i % 10 == 3) {
      ASSERT_TRUE(c.sendSystem(kStreamOn));
      Received got = receiveFor(c, 30ms);
      EXPECT_FALSE(got.closed);
    }
    if (i % 2 == 0) {
      c.close();
    } else {
      c.reset();
    }
    if (i == 9) {
      // Once the server has ended the tenth connection, its count holds still.
      descriptors = test::settledDescriptors(pid, 300ms, 10s);
      resident = test::residentKiB(pid);
    }
  }
  EXPECT_EQ(banners, 1000);
  // The server may still be ending the last connections: wait for the count to come back, long
  // enough for a loaded machine; a leak never brings it back.
  size_t descriptorsAfter = test::descriptorsReaching(pid, descriptors, 10s);
  long residentAfter = test::residentKiB(pid);
  std::printf("1000 cycles in %.1f s: descriptors %zu -> %zu, resident %ld -> %ld KiB\n",
              secondsSince(start), descriptors, descriptorsAfter, resident, residentAfter);
  EXPECT_EQ(descriptorsAfter, descriptors);
  // The allocator may round a page or two either way; a leak per connection would show as
  // hundreds of KiB over 990 connections. Under a sanitizer the runtime's own bookkeeping grows
  // the resident memory of a server built the same way (AddressSanitizer by about 250 KiB per
  // thousand connections, with or without its quarantine; ThreadSanitizer by megabytes; flat
  // without either): the figure is then printed, not held to the bound.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(residentAfter, resident + 256);
#endif
  ClientConnection next = connectToServer();
  expectHealthyClient(next);
}

// The program closed while it records, with no Stop: the close finishes the file, so its header
// states what it holds.
TEST(RecordingTest, CloseFinishesTheRecording) {
  if (env("PULSE_SERVER").empty()) GTEST_SKIP() << "run through audio_server.sh";
  std::string folder = makeTempFolder("tw-record");
  ServerProcess server({"--headless", "--record", folder + "/take"});
  server.start();
  ClientConnection c = connectToServer();
  ASSERT_GE(c.fd(), 0);
  c.close();
  // Until the recording holds more than a quarter of a second (the writer keeps the file's
  // size current as it goes).
  struct stat written {};
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (::stat((folder + "/take.wav").c_str(), &written) == 0 && written.st_size > 44 + 44100)
      break;
  EXPECT_EQ(server.terminate(), 0) << server.stderrText();

  std::ifstream in(folder + "/take.wav", std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(file.size(), 44u);
  auto u32 = [&](size_t at) {
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t{file[at + 3]} << 24;
  };
  EXPECT_GT(file.size(), 44u + 44100u) << "about a second was recorded";
  EXPECT_EQ(u32(40), file.size() - 44) << "the data size";
  EXPECT_EQ(u32(4), file.size() - 8) << "the RIFF size";
}

}  // namespace
}  // namespace tw::e2e
