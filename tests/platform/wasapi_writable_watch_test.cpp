// The Windows audio layer's writable watch against real sockets on 127.0.0.1: a queue that a full
// socket held goes out from the watch's thread as the reader makes room, and once unwatched the
// socket is left alone.
#include "platform/win32/wasapi_writable_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace tw {
namespace {

const uint32_t kLoopback = hostToNetwork32(0x7F000001);

struct Held {
  int socket = -1;
  ~Held() {
    if (socket >= 0) closeSocket(socket);
  }
};

uint8_t patternAt(size_t offset) {
  return static_cast<uint8_t>(offset * 7 + offset / 251);
}

// A connected pair whose sending end is full: the reader has taken nothing yet.
class FullSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    listener.socket = openTcpSocket();
    ASSERT_GE(listener.socket, 0);
    ASSERT_EQ(bindSocket(listener.socket, Ipv4Endpoint{kLoopback, 0}), 0);
    ASSERT_EQ(listenOn(listener.socket, 4), 0);
    Ipv4Endpoint where;
    ASSERT_TRUE(localEndpointOf(listener.socket, where));
    reader.socket = openTcpSocket();
    ASSERT_EQ(connectTo(reader.socket, where), 0);
    Ipv4Endpoint peer;
    writer.socket = acceptClient(listener.socket, peer);
    ASSERT_GE(writer.socket, 0);
    (void)setSocketOption(writer.socket, SocketOption::kSendBuffer, 8192);
    for (;;) {  // until the socket takes no more
      uint8_t chunk[4096];
      for (size_t i = 0; i < sizeof(chunk); ++i) chunk[i] = patternAt(sent + i);
      long taken = sendNow(writer.socket, chunk, sizeof(chunk));
      if (taken < 0) {
        ASSERT_TRUE(socketWouldBlock(lastSocketError()));
        break;
      }
      sent += static_cast<size_t>(taken);
    }
  }

  // What the writer's queue holds beyond the full socket, sent as far as the socket takes it;
  // true while some of it still waits.
  bool drain() {
    std::lock_guard<std::mutex> hold(lock);
    ++drains;
    drainThreads.push_back(std::this_thread::get_id());
    if (phase == 1) ++drainsWhileUnwatched;
    while (queued > 0) {
      uint8_t chunk[4096];
      size_t length = std::min(queued, sizeof(chunk));
      for (size_t i = 0; i < length; ++i) chunk[i] = patternAt(sent + i);
      long taken = sendNow(writer.socket, chunk, length);
      if (taken <= 0) break;
      sent += static_cast<size_t>(taken);
      queued -= static_cast<size_t>(taken);
    }
    changed.notify_all();
    return queued > 0;
  }

  // Reads until `total` bytes have come (10 s at most), checking their order; the bytes read.
  size_t readUntil(size_t total) {
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < total && std::chrono::steady_clock::now() < until) {
      SocketWait wait{reader.socket, false};
      if (waitReadable(&wait, 1, 1000) <= 0) continue;
      uint8_t chunk[4096];
      long length = receiveOn(reader.socket, chunk, sizeof(chunk));
      if (length <= 0) break;
      for (long i = 0; i < length; ++i)
        if (chunk[i] != patternAt(got + static_cast<size_t>(i))) {
          ADD_FAILURE() << "byte " << got + static_cast<size_t>(i) << " out of order";
          return got;
        }
      got += static_cast<size_t>(length);
    }
    return got;
  }

  Held listener, reader, writer;
  std::mutex lock;
  std::condition_variable changed;
  size_t sent = 0;
  size_t queued = 0;
  int drains = 0;
  int phase = 0;
  int drainsWhileUnwatched = 0;
  std::vector<std::thread::id> drainThreads;
};

TEST_F(FullSocket, TheQueueGoesOutFromTheWatchsThreadAsTheReaderMakesRoom) {
  WasapiWritableWatch watch;
  watch.setDrain([this] { return drain(); });
  size_t total = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    queued = 256 * 1024;
    total = sent + queued;
  }
  watch.watch(writer.socket);
  EXPECT_EQ(readUntil(total), total) << "everything, in order";
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(queued, 0u);
  EXPECT_GE(drains, 1);
  for (auto id : drainThreads) EXPECT_NE(id, std::this_thread::get_id());
  watch.unwatch();
}

TEST_F(FullSocket, AnUnwatchedSocketIsLeftAloneUntilTheNextWatch) {
  WasapiWritableWatch watch;
  watch.setDrain([this] { return drain(); });
  {
    std::lock_guard<std::mutex> hold(lock);
    queued = 64 * 1024;
  }
  watch.watch(writer.socket);
  watch.unwatch();
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    phase = 1;
    waiting = sent;
  }
  // Room on the socket: what was sent before arrives, and the watch does not drain meanwhile.
  EXPECT_EQ(readUntil(waiting), waiting);
  {
    std::lock_guard<std::mutex> hold(lock);
    phase = 2;
  }
  // The next watch drains again: the thread has taken the unwatch before it.
  watch.watch(writer.socket);
  std::unique_lock<std::mutex> hold(lock);
  EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return queued == 0; }));
  EXPECT_EQ(drainsWhileUnwatched, 0);
  hold.unlock();
  watch.unwatch();
}

}  // namespace
}  // namespace tw
