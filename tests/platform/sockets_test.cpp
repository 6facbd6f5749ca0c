// The socket layer against real sockets on 127.0.0.1: the same cases for the POSIX and the
// Winsock backend (the Windows build runs them under wine).
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace tw {
namespace {

const uint32_t kLoopback = hostToNetwork32(0x7F000001);

// A socket closed at the end of the test, whatever fails first.
struct Held {
  int socket = -1;
  ~Held() {
    if (socket >= 0) closeSocket(socket);
  }
};
struct HeldWake {
  int wake = -1;
  ~HeldWake() {
    if (wake >= 0) closeWakeEvent(wake);
  }
};

// A listener on 127.0.0.1 at a port the system picks, a client connected to it and the accepted
// end.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener.socket = openTcpSocket();
    ASSERT_GE(listener.socket, 0);
    ASSERT_EQ(bindSocket(listener.socket, Ipv4Endpoint{kLoopback, 0}), 0);
    ASSERT_EQ(listenOn(listener.socket, 4), 0);
    ASSERT_TRUE(localEndpointOf(listener.socket, where));
    ASSERT_NE(where.port, 0);
    client.socket = openTcpSocket();
    ASSERT_GE(client.socket, 0);
    ASSERT_EQ(connectTo(client.socket, where), 0);
    Ipv4Endpoint peer;
    server.socket = acceptClient(listener.socket, peer);
    ASSERT_GE(server.socket, 0);
    EXPECT_EQ(peer.address, kLoopback);
    Ipv4Endpoint clientSide;
    ASSERT_TRUE(localEndpointOf(client.socket, clientSide));
    EXPECT_EQ(peer.port, clientSide.port);
  }

  Held listener, client, server;
  Ipv4Endpoint where;
};

TEST_F(SocketPair, BytesSentArriveInOrderAndTheEndReadsAsZero) {
  const char text[] = "twelve bytes";
  ASSERT_EQ(sendOn(client.socket, text, 12), 12);
  char got[12] = {};
  size_t have = 0;
  while (have < sizeof(got)) {
    long n = receiveOn(server.socket, got + have, sizeof(got) - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(got, 12), "twelve bytes");
  closeSocket(client.socket);
  client.socket = -1;
  EXPECT_EQ(receiveOn(server.socket, got, sizeof(got)), 0);
}

TEST_F(SocketPair, ReceiveNowReportsWouldBlockUntilBytesAreThere) {
  char got[8];
  EXPECT_EQ(receiveNow(server.socket, got, sizeof(got)), -1);
  EXPECT_TRUE(socketWouldBlock(lastSocketError()));
  ASSERT_EQ(sendOn(client.socket, "x", 1), 1);
  SocketWait wait{server.socket};
  ASSERT_EQ(waitReadable(&wait, 1, 10000), 1);
  EXPECT_TRUE(wait.ready);
  EXPECT_EQ(receiveNow(server.socket, got, sizeof(got)), 1);
}

TEST_F(SocketPair, AWaitSeesOnlyWhatIsReadyAndLeavesOutNoSocket) {
  HeldWake wake{openWakeEvent()};
  ASSERT_GE(wake.wake, 0);
  // Nothing ready: the timeout.
  SocketWait waits[3] = {{server.socket}, {-1}, {wake.wake}};
  EXPECT_EQ(waitReadable(waits, 3, 50), 0);
  // The wake-up alone, and it stays ready: a later wait sees it at once.
  signalWakeEvent(wake.wake);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(waitReadable(waits, 3, 10000), 1) << "round " << round;
    EXPECT_FALSE(waits[0].ready);
    EXPECT_FALSE(waits[1].ready);
    EXPECT_TRUE(waits[2].ready);
  }
  // The peer's end makes the socket ready too.
  shutdownSocket(client.socket);
  ASSERT_EQ(waitReadable(waits, 3, 10000), 2);
  EXPECT_TRUE(waits[0].ready);
}

TEST_F(SocketPair, AShutdownWakesAReadBlockedOnTheSocket) {
  long result = 1;
  std::thread reader([&] {
    char got[4];
    result = receiveOn(server.socket, got, sizeof(got));
  });
  // The reader may or may not be in its receive yet: a shutdown ends it either way.
  shutdownSocket(server.socket);
  reader.join();
  EXPECT_LE(result, 0);
}

TEST_F(SocketPair, AWakeEventEndsAWaitWithoutLimitFromAnotherThread) {
  HeldWake wake{openWakeEvent()};
  ASSERT_GE(wake.wake, 0);
  std::thread signaller([&] { signalWakeEvent(wake.wake); });
  SocketWait waits[2] = {{listener.socket}, {wake.wake}};
  EXPECT_EQ(waitReadable(waits, 2, -1), 1);
  EXPECT_TRUE(waits[1].ready);
  signaller.join();
}

TEST(Sockets, DatagramsReachTheBoundAddress) {
  Held receiver{openUdpSocket()}, sender{openUdpSocket()};
  ASSERT_GE(receiver.socket, 0);
  ASSERT_GE(sender.socket, 0);
  ASSERT_EQ(bindSocket(receiver.socket, Ipv4Endpoint{kLoopback, 0}), 0);
  Ipv4Endpoint to;
  ASSERT_TRUE(localEndpointOf(receiver.socket, to));
  EXPECT_EQ(setSocketOption(sender.socket, SocketOption::kBroadcast, 1), 0);
  ASSERT_EQ(sendTo(sender.socket, "NOTIFY", 6, to), 6);
  SocketWait wait{receiver.socket};
  ASSERT_EQ(waitReadable(&wait, 1, 10000), 1);
  char got[16] = {};
  Ipv4Endpoint source;
  EXPECT_EQ(receiveFrom(receiver.socket, got, sizeof(got), source), 6);
  EXPECT_STREQ(got, "NOTIFY");
  Ipv4Endpoint sent;
  ASSERT_TRUE(localEndpointOf(sender.socket, sent));
  EXPECT_EQ(source.address, kLoopback);
  EXPECT_EQ(source.port, sent.port);
}

TEST(Sockets, TheOptionsOfTheControlPortAreTaken) {
  Held socket{openTcpSocket()};
  ASSERT_GE(socket.socket, 0);
  for (SocketOption option :
       {SocketOption::kNoDelay, SocketOption::kReuseAddress, SocketOption::kKeepAlive})
    EXPECT_EQ(setSocketOption(socket.socket, option, 1), 0) << static_cast<int>(option);
  setDeadPeerTimes(socket.socket, 20, 5, 2, 10000);
}

TEST(Sockets, DottedQuadsReadStrictlyAndWriteBack) {
  struct Case {
    const char* text;
    std::optional<uint32_t> address;  // host byte order
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001},       {"192.168.1.23", 0xC0A80117}, {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF}, {"256.0.0.1", std::nullopt},  {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},     {"1.2.3.4 ", std::nullopt},   {"", std::nullopt},
      {"a.b.c.d", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<uint32_t> parsed = parseIpv4(c.text);
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(networkToHost32(*parsed), *c.address) << c.text;
    EXPECT_EQ(ipv4Text(*parsed), c.text);
  }
}

TEST(Sockets, NetworkByteOrderPutsTheHighByteFirst) {
  const uint32_t address = hostToNetwork32(0x0A000102);
  unsigned char bytes[4];
  std::memcpy(bytes, &address, 4);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[3], 2);
  const uint16_t port = hostToNetwork16(17769);
  unsigned char portBytes[2];
  std::memcpy(portBytes, &port, 2);
  EXPECT_EQ(portBytes[0] * 256 + portBytes[1], 17769);
  EXPECT_EQ(networkToHost16(port), 17769);
}

TEST(Sockets, ThisHostHasANameThatFitsOrSaysSo) {
  char name[256];
  ASSERT_TRUE(localHostName(name, sizeof(name)));
  EXPECT_GT(std::strlen(name), 0u);
  char tiny[1];
  EXPECT_FALSE(localHostName(tiny, sizeof(tiny)));
  EXPECT_FALSE(localHostName(name, 0));
}

}  // namespace
}  // namespace tw
