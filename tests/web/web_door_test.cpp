// The web door's own rules over real sockets on loopback: what a socket may do before its sign-in,
// a door that was closed, devices that leave the list while their pages are signed in, and the
// page's keep-alive.
#include <QJsonArray>
#include <QTcpSocket>
#include <cstdio>
#include <fstream>
#include <memory>

#include "web/web_door_fixture.h"

namespace tw {
namespace {

using test::spinUntil;
using test::TestPage;

class WebDoorTest : public test::DoorTest {
 protected:
  std::string listPath() const { return door_->store().folder() + "/clients"; }
};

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

// A page that only listens sends nothing: its device leaving the list is found all the same, and
// the page is told to forget its key only when the list could be read.
TEST_F(WebDoorTest, ASignedInPageIsShutOutWhenItsDeviceLeavesTheListElsewhere) {
  const struct {
    const char* what;
    std::function<void(const std::string& folder, const std::string& id)> change;
    const char* then;
  } cases[] = {
      {"forgotten by another process",
       [](const std::string& folder, const std::string& id) {
         ASSERT_TRUE(WebDeviceStore(folder).forget(id));
       },
       "forget"},
      {"the list cannot be read",
       [](const std::string& folder, const std::string&) {
         std::ofstream(folder + "/clients") << "[broken\n";
       },
       "wait"},
  };
  ASSERT_TRUE(door_->setOpen(true));
  for (const auto& c : cases) {
    std::filesystem::remove(listPath());
    TestPage page;
    ASSERT_NO_FATAL_FAILURE(page.pair(*door_));
    page.send({{"t", "listen"}, {"on", true}});
    ASSERT_TRUE(spinUntil([&] { return state_.pcmListeners.load() == 1; }));
    c.change(door_->store().folder(), page.deviceId);
    ASSERT_TRUE(spinUntil([&] { return page.closed; })) << c.what;
    ASSERT_FALSE(page.texts.empty()) << c.what;
    EXPECT_EQ(page.texts.back().value("t").toString(), QStringLiteral("refused")) << c.what;
    EXPECT_EQ(page.texts.back().value("then").toString(), QString(c.then)) << c.what;
    EXPECT_EQ(state_.pcmListeners.load(), 0u) << c.what;
  }
}

TEST_F(WebDoorTest, ASignInWhileTheListCannotBeReadIsToldToWait) {
  ASSERT_TRUE(door_->setOpen(true));
  TestPage first;
  ASSERT_NO_FATAL_FAILURE(first.pair(*door_));
  { std::ofstream(listPath()) << "[broken\n"; }
  TestPage page;
  const std::string nonce = page.challenge();
  ASSERT_FALSE(nonce.empty());
  page.send({{"t", "signin"}, {"id", QString::fromStdString(first.deviceId)}, {"mac", "00"}});
  ASSERT_TRUE(spinUntil([&] { return page.texts.size() >= 2; }));
  EXPECT_EQ(page.texts[1].value("t").toString(), QStringLiteral("refused"));
  EXPECT_EQ(page.texts[1].value("then").toString(), QStringLiteral("wait"));
}

// The page is told at sign-in what this PC offers beyond the keys: the media programs found at
// start-up and the power actions the system allows.
TEST_F(WebDoorTest, TheSignInSaysWhichProgramsAndPowerActionsThisPcOffers) {
  struct Case {
    const char* what;
    const char* player;
    const char* center;
    std::vector<PowerAction> refused;
    QStringList offers;
  } cases[] = {
      {"everything",
       "player.desktop",
       "center.desktop",
       {},
       {"mediaPlayer", "mediaCenter", "shutDown", "suspend", "hibernate"}},
      {"no media center, no hibernation",
       "player.desktop",
       "",
       {PowerAction::kHibernate},
       {"mediaPlayer", "shutDown", "suspend"}},
      {"no programs, no power",
       "",
       "",
       {PowerAction::kPowerOff, PowerAction::kSuspend, PowerAction::kHibernate},
       {}},
  };
  ASSERT_TRUE(door_->setOpen(true));
  for (const Case& c : cases) {
    std::snprintf(state_.mediaPlayerPath.data(), state_.mediaPlayerPath.size(), "%s", c.player);
    std::snprintf(state_.mediaCenterPath.data(), state_.mediaCenterPath.size(), "%s", c.center);
    power_.refused = c.refused;
    TestPage page;
    ASSERT_NO_FATAL_FAILURE(page.pair(*door_)) << c.what;
    QStringList offers;
    for (const auto& offer : page.ready.value("offers").toArray()) offers << offer.toString();
    EXPECT_EQ(offers, c.offers) << c.what;
  }
}

TEST_F(WebDoorTest, APingIsAnswered) {
  ASSERT_TRUE(door_->setOpen(true));
  TestPage page;
  ASSERT_NO_FATAL_FAILURE(page.pair(*door_));
  page.send({{"t", "ping"}});
  ASSERT_TRUE(spinUntil([&] { return !page.texts.empty(); }));
  EXPECT_EQ(page.texts[0].value("t").toString(), QStringLiteral("pong"));
}

// A device forgotten in the window, or the door switched off, while a long text still types and
// a shutdown waits behind it: neither is carried out afterwards.
TEST_F(WebDoorTest, AForgottenDeviceOrAClosedDoorTakesItsWaitingInputWithIt) {
  for (const bool forget : {true, false}) {
    SCOPED_TRACE(forget ? "forgotten" : "door closed");
    ASSERT_TRUE(door_->setOpen(true));
    TestPage page;
    ASSERT_NO_FATAL_FAILURE(page.pair(*door_));
    // About 20 s of typing at the lane's pace, then the shutdown; the ping's answer tells that
    // both have been taken.
    page.send({{"t", "text"}, {"s", QString(1024, QLatin1Char('x'))}});
    page.send({{"t", "system"}, {"code", kShutDown}});
    page.send({{"t", "ping"}});
    ASSERT_TRUE(spinUntil([&] { return !page.texts.empty(); }));
    ASSERT_GT(door_->inputLane().waiting(), 1000u);
    if (forget)
      door_->forget(page.deviceId);
    else
      ASSERT_TRUE(door_->setOpen(false));
    door_->inputLane().drain();
    EXPECT_TRUE(power_.calls().empty());
    EXPECT_LT(device_.events.size(), 1000u) << "the text stopped typing";
    device_.events.clear();
  }
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
