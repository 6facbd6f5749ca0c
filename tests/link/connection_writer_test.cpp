// The connection writer against a real TCP connection on loopback: a client that reads slowly or
// not at all never holds up a send, the queue stays within its bound, the oldest audio goes
// first and never the newest, the replies are never lost, and records never interleave.

#include "link/connection_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// A connected pair on loopback, with small buffers on both sides so that a client that does
// not read fills them within a few frames.
struct TcpPair {
  int server = -1;
  int client = -1;
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::close(listener);
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
  }
};

std::vector<uint8_t> frame(uint32_t sequence) {
  std::vector<uint8_t> bytes(kFrameSize);
  encodeFrameHeader(bytes.data(), sequence);
  for (size_t i = 0; i < kFramePayloadSize; ++i)
    bytes[kFrameHeaderSize + i] = static_cast<uint8_t>(sequence + i);
  return bytes;
}

std::vector<uint8_t> reply(uint32_t event) {
  std::vector<uint8_t> bytes(kReplySize);
  ControlReply{event, 44100, 2, 16}.encode(bytes.data());
  return bytes;
}

// What the client has read, taken apart into records as it arrives: the banner first, then
// frames and replies, each found by its marker. A record cut into by another fails the test.
struct Reader {
  std::vector<uint8_t> bytes;
  size_t parsed = 0;
  bool bannerSeen = false;
  std::vector<uint32_t> sequences;       // of the frames, in order
  std::vector<uint32_t> events;          // of the replies
  std::vector<size_t> replyAfterFrames;  // how many frames had come before each reply
  bool broken = false;

  // Reads at most `limit` bytes that are there now; the bytes read.
  size_t readSome(int fd, size_t limit) {
    uint8_t buffer[65536];
    size_t total = 0;
    while (total < limit) {
      ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), limit - total), MSG_DONTWAIT);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
      total += static_cast<size_t>(n);
    }
    parse();
    return total;
  }
  void parse() {
    if (!bannerSeen) {
      if (bytes.size() < kBanner.size()) return;
      if (std::memcmp(bytes.data(), kBanner.data(), kBanner.size()) != 0) broken = true;
      parsed = kBanner.size();
      bannerSeen = true;
    }
    while (!broken && bytes.size() - parsed >= 4) {
      uint32_t marker = getU32(bytes.data() + parsed);
      size_t size = marker == kFrameMarker ? kFrameSize : marker == kReplyMarker ? kReplySize : 0;
      if (size == 0) {
        broken = true;
        break;
      }
      if (bytes.size() - parsed < size) break;
      const uint8_t* record = bytes.data() + parsed;
      if (size == kFrameSize) {
        uint32_t sequence = getU32(record + 8);
        for (size_t i = 0; i < kFramePayloadSize; ++i)
          if (record[kFrameHeaderSize + i] != static_cast<uint8_t>(sequence + i)) broken = true;
        sequences.push_back(sequence);
      } else {
        events.push_back(getU32(record + 4));
        replyAfterFrames.push_back(sequences.size());
      }
      parsed += size;
    }
  }
};

// Reads until everything sent has arrived (the writer's queue drained as the watch would),
// for 10 s at most.
void readToTheEnd(ConnectionWriter& writer, TcpPair& pair, Reader& reader) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    pollfd wait{pair.client, POLLIN, 0};
    ::poll(&wait, 1, 20);
    reader.readSome(pair.client, SIZE_MAX);
    bool waiting = writer.drain();
    if (!waiting && reader.readSome(pair.client, SIZE_MAX) == 0) {
      // Nothing queued and nothing more in flight once a last look finds the socket empty.
      int unsent = 0;
      ::ioctl(pair.server, TIOCOUTQ, &unsent);
      if (unsent == 0 && reader.parsed == reader.bytes.size()) return;
    }
  }
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pair.server, 0);
    ASSERT_GE(pair.client, 0);
    writer.attach(pair.server, kBanner.data(), kBanner.size());
  }
  void TearDown() override { writer.close(); }

  ServerState state;
  ConnectionWriter writer{state};
  TcpPair pair;
};

// A client that reads nothing while thousands of frames are sent: every send returns, the queue
// never holds more than its 40 ms, and once the client reads it gets the stream up to where its
// buffers filled, then the newest frames, then the reply that was sent last: whole records, in
// order.
TEST_F(WriterTest, AClientThatReadsNothingHoldsUpNoSendAndGetsTheNewestFramesAndTheReply) {
  constexpr uint32_t kFrames = 3000;
  size_t mostQueued = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    auto bytes = frame(i);
    writer.sendRecord(bytes.data(), bytes.size());
    mostQueued = std::max(mostQueued, writer.queuedFrames());
  }
  EXPECT_EQ(mostQueued, ConnectionWriter::kQueuedFrames);
  const uint64_t dropped = writer.droppedFrames();
  EXPECT_GT(dropped, 0u);
  auto off = reply(kStreamStopped);
  writer.sendRecord(off.data(), off.size());

  Reader reader;
  readToTheEnd(writer, pair, reader);
  ASSERT_FALSE(reader.broken) << "records interleaved";
  ASSERT_EQ(reader.events, std::vector<uint32_t>{kStreamStopped});
  EXPECT_EQ(reader.replyAfterFrames[0], reader.sequences.size()) << "the reply came last";
  EXPECT_EQ(reader.sequences.size() + dropped, kFrames) << "every frame arrived or was dropped";
  ASSERT_GE(reader.sequences.size(), ConnectionWriter::kQueuedFrames);
  // A run from the start, then the newest: the frames that waited in the queue.
  size_t run = 1;
  while (run < reader.sequences.size() && reader.sequences[run] == run) ++run;
  EXPECT_EQ(reader.sequences[0], 0u);
  for (size_t i = run; i < reader.sequences.size(); ++i)
    EXPECT_EQ(reader.sequences[i], kFrames - (reader.sequences.size() - i)) << "at " << i;
  EXPECT_LE(reader.sequences.size() - run, ConnectionWriter::kQueuedFrames);
}

// Clients that read at different paces: whatever is dropped, it is never the newest frame, the
// frames that arrive are in order, and none is lost without being counted.
TEST(WriterPaceTest, ASlowClientLosesTheOldestAudioNeverTheNewest) {
  const struct {
    const char* pace;
    size_t bytesPerFrameSent;  // what the client reads after each frame sent
  } cases[] = {{"a tenth", kFrameSize / 10},
               {"a third", kFrameSize / 3},
               {"a half", kFrameSize / 2},
               {"nine tenths", kFrameSize * 9 / 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pace);
    ServerState state;
    ConnectionWriter writer(state);
    TcpPair pair;
    ASSERT_GE(pair.server, 0);
    writer.attach(pair.server, kBanner.data(), kBanner.size());
    Reader reader;
    constexpr uint32_t kFrames = 2000;
    for (uint32_t i = 0; i < kFrames; ++i) {
      auto bytes = frame(i);
      writer.sendRecord(bytes.data(), bytes.size());
      ASSERT_LE(writer.queuedFrames(), ConnectionWriter::kQueuedFrames);
      reader.readSome(pair.client, c.bytesPerFrameSent);
      writer.drain();
    }
    const uint64_t dropped = writer.droppedFrames();
    readToTheEnd(writer, pair, reader);
    ASSERT_FALSE(reader.broken) << "records interleaved";
    EXPECT_GT(dropped, 0u) << "the client read too slowly to keep up";
    ASSERT_FALSE(reader.sequences.empty());
    EXPECT_EQ(reader.sequences.back(), kFrames - 1) << "the newest frame arrived";
    for (size_t i = 1; i < reader.sequences.size(); ++i)
      ASSERT_LT(reader.sequences[i - 1], reader.sequences[i]) << "in order, at " << i;
    EXPECT_EQ(reader.sequences.size() + dropped, kFrames);
    writer.close();
  }
}

// Replies are never dropped to make room, even behind a full queue of frames; a client that
// lets more of them pile up than the queue holds loses the connection instead of a reply.
TEST_F(WriterTest, RepliesAreNeverDroppedAndTooManyUnreadOnesEndTheConnection) {
  for (uint32_t i = 0; i < 3000; ++i) {
    auto bytes = frame(i);
    writer.sendRecord(bytes.data(), bytes.size());
  }
  auto on = reply(kStreamStarted);
  for (size_t i = 0; i < ConnectionWriter::kQueuedControlRecords; ++i)
    writer.sendRecord(on.data(), on.size());
  EXPECT_EQ(writer.queuedRecords(),
            ConnectionWriter::kQueuedFrames + ConnectionWriter::kQueuedControlRecords);
  auto more = frame(3000);
  writer.sendRecord(more.data(), more.size());
  EXPECT_EQ(writer.queuedFrames(), ConnectionWriter::kQueuedFrames) << "the oldest made room";

  Reader reader;
  readToTheEnd(writer, pair, reader);
  ASSERT_FALSE(reader.broken);
  EXPECT_EQ(reader.events.size(), ConnectionWriter::kQueuedControlRecords);
  EXPECT_EQ(reader.sequences.back(), 3000u);

  // Now more replies than the queue holds, unread.
  for (uint32_t i = 0; i < 3000; ++i) {
    auto bytes = frame(3001 + i);
    writer.sendRecord(bytes.data(), bytes.size());
  }
  // (Frames make room for them as they come: one more than the whole queue holds.)
  for (size_t i = 0;
       i < ConnectionWriter::kQueuedFrames + ConnectionWriter::kQueuedControlRecords + 1; ++i)
    writer.sendRecord(on.data(), on.size());
  // The connection has ended for the client: it reads to the end of the stream.
  bool ended = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(10);
       !ended && Clock::now() < deadline;) {
    pollfd wait{pair.client, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    uint8_t buffer[65536];
    ssize_t n = ::recv(pair.client, buffer, sizeof(buffer), MSG_DONTWAIT);
    ended = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
  }
  EXPECT_TRUE(ended);
}

// The watch hears of the queue once it begins, with the client's socket, and the drain it calls
// is the writer's; at the close the watch lets go before the socket is closed.
class CountingWatch : public WritableWatch {
 public:
  void setDrain(std::function<bool()> d) override { drain = std::move(d); }
  void watch(int socket) override {
    ++watches;
    watched = socket;
  }
  void unwatch() override { ++unwatches; }
  std::function<bool()> drain;
  int watches = 0;
  int unwatches = 0;
  int watched = -1;
};

TEST(WriterWatchTest, TheWatchIsAskedWhenTheQueueBeginsAndDrainsIt) {
  ServerState state;
  ConnectionWriter writer(state);
  CountingWatch watch;
  writer.setWritableWatch(&watch);
  TcpPair pair;
  writer.attach(pair.server, kBanner.data(), kBanner.size());
  uint32_t sent = 0;
  while (writer.queuedRecords() == 0 && sent < 100000) {
    auto bytes = frame(sent++);
    writer.sendRecord(bytes.data(), bytes.size());
  }
  ASSERT_EQ(watch.watches, 1);
  EXPECT_EQ(watch.watched, pair.server);
  for (int i = 0; i < 20; ++i) {
    auto bytes = frame(sent++);
    writer.sendRecord(bytes.data(), bytes.size());
  }
  EXPECT_EQ(watch.watches, 1) << "asked once while the queue lasts";
  Reader reader;
  ASSERT_TRUE(watch.drain);
  for (auto deadline = Clock::now() + std::chrono::seconds(10);
       Clock::now() < deadline && watch.drain();)
    reader.readSome(pair.client, SIZE_MAX);
  EXPECT_EQ(writer.queuedRecords(), 0u);
  writer.close();
  EXPECT_EQ(watch.unwatches, 1);
  EXPECT_EQ(state.clientSocket.load(), kNoSocket);
}

}  // namespace
}  // namespace tw
