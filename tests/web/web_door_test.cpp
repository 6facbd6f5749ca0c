// The web door's own rules over real sockets on loopback: what a socket may do before its sign-in,
// a door that was closed, devices that leave the list while their pages are signed in, and the
// page's keep-alive.
#include <sys/resource.h>
#include <unistd.h>

#include <QJsonArray>
#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "web/pairing_code.h"
#include "web/web_door_fixture.h"

namespace tw {
namespace {

using test::spinUntil;
using test::TestPage;

class WebDoorTest : public test::DoorTest {
 protected:
  std::string listPath() const { return door_->store().folder() + "/clients"; }
  // A page pairing with the key itself, as the address or the QR code carries it; the door's
  // answer ("ready", "refused"...).
  static QString pairWithKey(const WebKey& key) {
    TestPage page;
    const std::string nonce = page.challenge();
    if (nonce.empty()) return QStringLiteral("no challenge");
    page.send({{"t", "pair"},
               {"mac", QString::fromStdString(WebSignIn::pairingMac(key, nonce))},
               {"name", "test page"}});
    if (!spinUntil([&] { return page.texts.size() >= 2; })) return QStringLiteral("no answer");
    return page.texts[1].value("t").toString();
  }
  // One whole exchange over the pairing code, as a page makes it typing `code`; the door's last
  // answer.
  QJsonObject tryCode(const std::string& code) {
    TestPage page;
    const std::string nonce = page.challenge();
    EXPECT_FALSE(nonce.empty());
    const auto half = pairing_code::makeHalf(code);
    EXPECT_TRUE(half.has_value());
    if (nonce.empty() || !half) return {};
    page.send({{"t", "code"}, {"a", QString::fromStdString(half->shared)}});
    if (!spinUntil([&] { return page.texts.size() >= 2; })) return {};
    if (page.texts[1].value("t").toString() != QStringLiteral("code")) return page.texts[1];
    const std::string doorHalf = page.texts[1].value("b").toString().toStdString();
    const auto key = pairing_code::sharedKey(*half, doorHalf, nonce, half->shared, doorHalf);
    EXPECT_TRUE(key.has_value());
    if (!key) return {};
    const std::string proof = "pair:" + nonce;
    const auto mac =
        hmacSha256(*key, std::span(reinterpret_cast<const uint8_t*>(proof.data()), proof.size()));
    page.send({{"t", "pair"}, {"mac", QString::fromStdString(toHex(mac))}, {"name", "test page"}});
    if (!spinUntil([&] { return page.texts.size() >= 3; })) return {};
    return page.texts[2];
  }
};

TEST_F(WebDoorTest, AMessageTooLargeBeforeTheSignInClosesTheSocket) {
  ASSERT_TRUE(door_->setOpen(true));
  TestPage page;
  ASSERT_FALSE(page.challenge().empty());
  page.socket.sendTextMessage(QString(70000, QChar('x')));
  EXPECT_TRUE(spinUntil([&] { return page.closed; }));
}

// Eight sockets from one address may wait for their sign-in: a ninth closes the oldest of
// them, not itself, so that sockets which never sign in cannot keep out a page that does.
TEST_F(WebDoorTest, ANewSocketClosesTheOldestOfAFullPoolAndTheRestTimeOut) {
  ASSERT_TRUE(door_->setOpen(true));
  std::vector<std::unique_ptr<TestPage>> pages;
  for (int i = 0; i < 8; ++i) {
    pages.push_back(std::make_unique<TestPage>());
    ASSERT_FALSE(pages.back()->challenge().empty()) << i;
  }
  TestPage ninth;
  ASSERT_NO_FATAL_FAILURE(ninth.pair(*door_)) << "the newest is served";
  EXPECT_TRUE(spinUntil([&] { return pages[0]->closed; })) << "the oldest made room";
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(pages[i]->closed) << i;
  // The others are closed once their few seconds to sign in are over; the signed-in one stays.
  EXPECT_TRUE(spinUntil(
      [&] { return std::all_of(pages.begin(), pages.end(), [](auto& p) { return p->closed; }); },
      10000));
  EXPECT_FALSE(ninth.closed);
}

TEST_F(WebDoorTest, AClosedDoorServesNothingOnSocketsItHadAccepted) {
  const std::string host = "127.0.0.1:" + std::to_string(test::doorPort());
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"the page", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"a WebSocket",
       "GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\n"
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(door_->setOpen(true));
    QTcpSocket socket;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), test::doorPort());
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    spinUntil([] { return false; }, 50);  // the door takes it
    ASSERT_TRUE(door_->setOpen(false));
    socket.write(c.request.c_str());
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

// Forget while the list cannot be changed: the door says so, and the page keeps its key.
TEST_F(WebDoorTest, AForgetThatCannotChangeTheListFailsAndThePageKeepsItsKey) {
  ASSERT_TRUE(door_->setOpen(true));
  TestPage page;
  ASSERT_NO_FATAL_FAILURE(page.pair(*door_));
  { std::ofstream(listPath()) << "[broken\n"; }
  EXPECT_FALSE(door_->forget(page.deviceId));
  // Shut out while the list cannot be read, but told to wait, not to forget.
  ASSERT_TRUE(spinUntil([&] { return page.closed; }));
  for (const QJsonObject& text : page.texts)
    EXPECT_NE(text.value("then").toString(), QStringLiteral("forget"));
}

// A pairing address pairs one browser; the door then asks for a fresh one to be shown.
TEST_F(WebDoorTest, APairingAddressPairsOneBrowser) {
  ASSERT_TRUE(door_->setOpen(true));
  int used = 0;
  door_->pairingUsed = [&] { ++used; };
  const std::string address = door_->pairingAddress(std::time(nullptr) + 60);
  WebKey key{};
  ASSERT_TRUE(parseHex(address.substr(address.find("#k=") + 3), key));
  const char* const answers[] = {"ready", "refused"};
  for (const char* answer : answers) EXPECT_EQ(pairWithKey(key), QString(answer));
  EXPECT_EQ(used, 1);
  EXPECT_EQ(door_->store().devices().size(), 1u);
}

// The door tells its owner once its own key's code has used up its tries, at the refusal that
// leaves it none, so that the code is no longer shown as one to type; a new key's code counts
// afresh, and a key made elsewhere (`--web-pair`) is not the door's to tell of.
TEST_F(WebDoorTest, TheCodeSpentIsToldOnceAtTheLastWrongTry) {
  ASSERT_TRUE(door_->setOpen(true));
  int spent = 0;
  door_->pairingCodeSpent = [&] { ++spent; };
  int used = 0;
  door_->pairingUsed = [&] { ++used; };
  const auto wrongOf = [](const std::string& code) {
    std::string wrong = code;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    return wrong;
  };
  struct Try {
    bool right;       // the key's own code, else a wrong one
    const char* why;  // the refusal
    int left;         // the tries it says are left
    int spent;        // the door's reports so far
  };
  const Try tries[] = {
      {false, "wrong pairing code", 4, 0},           {false, "wrong pairing code", 3, 0},
      {false, "wrong pairing code", 2, 0},           {false, "wrong pairing code", 1, 0},
      {false, "wrong pairing code", 0, 1},           {true, "too many wrong pairing codes", 0, 1},
      {false, "too many wrong pairing codes", 0, 1},
  };
  WebKey key{};
  for (int round = 1; round <= 2; ++round) {
    // A new key of the door's own: its code is counted afresh.
    const std::string address = door_->pairingAddress(std::time(nullptr) + 60);
    ASSERT_TRUE(parseHex(address.substr(address.find("#k=") + 3), key));
    const std::string code = pairing_code::codeOf(key);
    for (const Try& t : tries) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << t.left << " left, "
                                      << (t.right ? "right" : "wrong") << " code");
      const QJsonObject answer = tryCode(t.right ? code : wrongOf(code));
      EXPECT_EQ(answer.value("t").toString(), QStringLiteral("refused"));
      EXPECT_EQ(answer.value("why").toString().toStdString(), t.why);
      EXPECT_EQ(answer.value("then").toString(), QStringLiteral("code"));
      EXPECT_EQ(answer.value("left").toInt(-1), t.left);
      EXPECT_EQ(spent, (round - 1) + t.spent);
    }
  }
  // The key itself (the address, the QR code) still pairs.
  EXPECT_EQ(pairWithKey(key), QStringLiteral("ready"));
  EXPECT_EQ(used, 1);

  // The door's key replaced by one another process wrote: its code runs out too, but it is not
  // the door's to tell of.
  ASSERT_FALSE(door_->pairingAddress(std::time(nullptr) + 60).empty());
  const auto other = WebSignIn::makePairingKey(door_->store(), std::time(nullptr) + 60);
  ASSERT_TRUE(other.has_value());
  for (int i = 0; i < WebSignIn::kCodeTries + 1; ++i)
    EXPECT_EQ(tryCode(wrongOf(pairing_code::codeOf(other->key))).value("left").toInt(-1),
              std::max(0, WebSignIn::kCodeTries - 1 - i));
  EXPECT_EQ(spent, 2);
}

// An accept that finds no descriptor free passes: once descriptors are free again, the door
// accepts and answers the connection that waited.
TEST_F(WebDoorTest, TheDoorAcceptsAgainAfterRunningOutOfDescriptors) {
#ifdef TW_SANITIZED
  // UBSan's vptr check opens a pipe of its own for each check it cannot settle from its cache.
  GTEST_SKIP() << "a process out of descriptors cannot run under the sanitizers";
#endif
  ASSERT_TRUE(door_->setOpen(true));
  QTcpSocket client;
  client.connectToHost(QStringLiteral("127.0.0.1"), test::doorPort());
  // Every descriptor of this process taken, under a soft limit of 256 for the while.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (rlim_t i = 0; i < low.rlim_cur; ++i) {
    int fd = ::dup(0);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  const int error = errno;
  ASSERT_EQ(error, EMFILE);
  // The connection is made (in the kernel); the door's accept of it fails.
  EXPECT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  client.write(
      ("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(test::doorPort()) + "\r\n\r\n")
          .c_str());
  EXPECT_TRUE(spinUntil([&] { return client.peek(12).startsWith("HTTP/1.1 200"); }, 5000))
      << client.peek(100).toStdString();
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
