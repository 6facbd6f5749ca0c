// The "Connect a phone's browser" window on Qt's offscreen platform, over a real web door that
// listens on loopback only. Writes its screenshot for the README to the build's screenshots.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QTcpSocket>
#include <filesystem>

#include "app/desktop/connect_phone_window.h"
#include "helpers/free_port.h"
#include "helpers/input_fakes.h"
#include "helpers/system_fakes.h"
#include "platform/crypto.h"
#include "web/pairing_code.h"
#include "web/web_door.h"
#include "web/web_sign_in.h"

namespace tw {
namespace {

class ConnectPhoneWindowTest : public ::testing::Test {
 protected:
  ConnectPhoneWindowTest() : actions_(state_, power_, launcher_) {
    char pattern[] = "/tmp/tw-web-window-XXXXXX";
    root_ = mkdtemp(pattern);
    in_addr address{};
    inet_pton(AF_INET, "192.168.1.20", &address);
    state_.localAddress = address.s_addr;
    door_ = std::make_unique<WebDoor>(DoorParts{state_, pc_, clipboard_, actions_},
                                      root_ + "/tidewhisper", port_, "127.0.0.1");
  }
  ~ConnectPhoneWindowTest() override {
    door_.reset();
    std::filesystem::remove_all(root_);
  }

  bool portAnswers() {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
    return socket.waitForConnected(2000);
  }

  // A port of this process's own: the door's own port may be taken by another run on this
  // machine.
  const uint16_t port_ = test::freeLoopbackPort();
  std::string root_;
  ServerState state_;
  test::RecordingInputDevice device_;
  SharedInputDevice pc_{device_};
  test::RecordingClipboard clipboard_;
  test::FakePower power_;
  test::FakeLauncher launcher_;
  SystemActions actions_;
  std::unique_ptr<WebDoor> door_;
};

TEST_F(ConnectPhoneWindowTest, TheSwitchOpensTheDoorAndShowsAFreshPairingAddress) {
  ConnectPhoneWindow window(nullptr, *door_);
  // The switch says what it does, with the door's own port.
  EXPECT_EQ(window.doorSwitch().text().toStdString(),
            "&Let phones connect through their browser (port " + std::to_string(port_) + ")");
  EXPECT_FALSE(window.doorSwitch().isChecked());
  // Off: the window says so, and offers nothing to scan or open.
  EXPECT_EQ(window.code().text(), QStringLiteral("The web door is off."));
  EXPECT_TRUE(window.scanHint().isHidden());
  EXPECT_TRUE(window.address().text().isEmpty());
  EXPECT_FALSE(door_->store().pairingKey().has_value());

  window.doorSwitch().setChecked(true);
  ASSERT_TRUE(door_->isOpen());
  EXPECT_TRUE(portAnswers());
  EXPECT_TRUE(WebDeviceStore(door_->store().folder()).doorEnabled(false));
  auto pairing = door_->store().pairingKey();
  ASSERT_TRUE(pairing.has_value());
  EXPECT_EQ(window.address().text().toStdString(),
            "http://192.168.1.20:" + std::to_string(port_) + "/#k=" + toHex(pairing->key));
  EXPECT_FALSE(window.code().pixmap().isNull());
  // The key's short code, to type where there is no camera.
  EXPECT_EQ(window.pairingCode().text().toStdString(),
            "Pairing code: " + pairing_code::shown(pairing_code::codeOf(pairing->key)));
  EXPECT_FALSE(window.scanHint().isHidden());
  EXPECT_EQ(window.scanHint().text(),
            "Scan the code with a phone on the same network, or open the address:");

  window.doorSwitch().setChecked(false);
  EXPECT_EQ(window.pairingCode().text(), QString());
  EXPECT_TRUE(window.scanHint().isHidden());
  EXPECT_EQ(window.code().text(), QStringLiteral("The web door is off."));
  EXPECT_FALSE(door_->isOpen());
  EXPECT_FALSE(WebDeviceStore(door_->store().folder()).doorEnabled(true));
  // The key of a door that is off is gone.
  EXPECT_FALSE(door_->store().pairingKey().has_value());
}

// The key is written to last 10 minutes, renewed while the window stays open, and ended when it
// closes; a program that dies with the window open leaves a key that runs out soon.
TEST_F(ConnectPhoneWindowTest, ThePairingKeyLastsWhileTheWindowIsOpen) {
  ASSERT_TRUE(door_->setOpen(true));
  {
    ConnectPhoneWindow window(nullptr, *door_);
    auto written = door_->store().pairingKey();
    ASSERT_TRUE(written.has_value());
    const std::time_t now = std::time(nullptr);
    EXPECT_NEAR(static_cast<double>(written->expires), static_cast<double>(now + 600), 5);
    // Nine minutes later, the window's renewal: the same key, ten minutes from now again.
    door_->store().setPairingKey({written->key, now + 60});
    window.renewPairing();
    auto renewed = door_->store().pairingKey();
    ASSERT_TRUE(renewed.has_value());
    EXPECT_EQ(renewed->key, written->key);
    EXPECT_NEAR(static_cast<double>(renewed->expires), static_cast<double>(now + 600), 5);
  }
  EXPECT_FALSE(door_->store().pairingKey().has_value());
}

// A code spent on wrong tries is not shown as one to type; the window makes no new key for it
// (that would give the guesser new tries): the QR code still pairs, and opening the window again
// makes a new key and code.
TEST_F(ConnectPhoneWindowTest, ACodeSpentOnWrongTriesIsNoLongerShown) {
  ASSERT_TRUE(door_->setOpen(true));
  std::optional<PairingKey> spent;
  {
    ConnectPhoneWindow window(nullptr, *door_);
    spent = door_->store().pairingKey();
    ASSERT_TRUE(spent.has_value());
    const QString address = window.address().text();
    ASSERT_TRUE(door_->pairingCodeSpent);
    door_->pairingCodeSpent();
    EXPECT_EQ(window.pairingCode().text().toStdString(),
              "Pairing code: too many wrong tries. Close and open this window for a new code, or "
              "scan the code above.");
    EXPECT_EQ(window.address().text(), address);
    EXPECT_FALSE(window.code().pixmap().isNull());
    auto kept = door_->store().pairingKey();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->key, spent->key);
  }
  EXPECT_FALSE(door_->pairingCodeSpent);
  ConnectPhoneWindow again(nullptr, *door_);
  auto fresh = door_->store().pairingKey();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->key, spent->key);
  EXPECT_EQ(again.pairingCode().text().toStdString(),
            "Pairing code: " + pairing_code::shown(pairing_code::codeOf(fresh->key)));
}

TEST_F(ConnectPhoneWindowTest, ListsPairedBrowsersAndForgetsThem) {
  ASSERT_TRUE(door_->setOpen(true));
  ConnectPhoneWindow window(nullptr, *door_);
  WebSignIn signIn(door_->store());
  std::string shown;
  for (const char* name : {"Pixel 8", "iPad"}) {
    // Each key pairs one browser; the window shows a fresh one once it is used.
    auto pairing = door_->store().pairingKey();
    ASSERT_TRUE(pairing.has_value());
    EXPECT_NE(toHex(pairing->key), shown);
    shown = toHex(pairing->key);
    const std::string nonce = WebSignIn::makeNonce();
    ASSERT_EQ(
        signIn.pair(nonce, WebSignIn::pairingMac(pairing->key, nonce), name, 1700000000).outcome,
        WebSignIn::Outcome::kPaired);
    ASSERT_TRUE(door_->pairingUsed);
    door_->pairingUsed();
  }
  if (door_->devicesChanged) door_->devicesChanged();
  ASSERT_EQ(window.devices().count(), 2);
  EXPECT_TRUE(window.devices().item(0)->text().startsWith(QStringLiteral("Pixel 8")));

  std::filesystem::create_directories(TW_SCREENSHOT_DIR);
  window.adjustSize();
  EXPECT_TRUE(window.grab().save(QStringLiteral(TW_SCREENSHOT_DIR "/web-qr-window.png")));

  window.devices().setCurrentRow(0);
  window.forgetChosen();
  ASSERT_EQ(window.devices().count(), 1);
  EXPECT_TRUE(window.devices().item(0)->text().startsWith(QStringLiteral("iPad")));
  ASSERT_EQ(door_->store().devices().size(), 1u);
  EXPECT_EQ(door_->store().devices()[0].name, "iPad");
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
