// The web door's own rules over real sockets on loopback: what a socket may do before its sign-in,
// and a door that was closed.
#include <QTcpSocket>
#include <memory>

#include "web/web_door_fixture.h"

namespace tw {
namespace {

using test::spinUntil;
using test::TestPage;

using WebDoorTest = test::DoorTest;

TEST_F(WebDoorTest, AMessageTooLargeBeforeTheSignInClosesTheSocket) {
  ASSERT_TRUE(door_->setOpen(true));
  TestPage page;
  ASSERT_FALSE(page.challenge().empty());
  page.socket.sendTextMessage(QString(70000, QChar('x')));
  EXPECT_TRUE(spinUntil([&] { return page.closed; }));
}

TEST_F(WebDoorTest, OnlyEightSocketsFromOneAddressMayWaitForTheirSignIn) {
  ASSERT_TRUE(door_->setOpen(true));
  std::vector<std::unique_ptr<TestPage>> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(std::make_unique<TestPage>());
    ASSERT_FALSE(pages.back()->challenge().empty()) << i;
  }
  TestPage ninth;
  ninth.open();
  EXPECT_TRUE(spinUntil([&] { return ninth.closed; }));
  EXPECT_TRUE(ninth.texts.empty()) << "no challenge for it";
  // Once one of them has signed in, another may wait in its place.
  ASSERT_NO_FATAL_FAILURE(pages[0]->pair(*door_));
  TestPage next;
  EXPECT_FALSE(next.challenge().empty());
}

TEST_F(WebDoorTest, AClosedDoorServesNothingOnSocketsItHadAccepted) {
  const struct {
    const char* what;
    const char* request;
  } cases[] = {
      {"the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:17771\r\n\r\n"},
      {"a WebSocket",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:17771\r\nOrigin: http://127.0.0.1:17771\r\n"
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(door_->setOpen(true));
    QTcpSocket socket;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), test::kDoorPort);
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    spinUntil([] { return false; }, 50);  // the door takes it
    ASSERT_TRUE(door_->setOpen(false));
    socket.write(c.request);
    EXPECT_TRUE(spinUntil([&] { return closed; })) << c.what;
    EXPECT_TRUE(socket.readAll().isEmpty()) << c.what;
  }
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
