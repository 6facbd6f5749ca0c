// The web door through a real door on loopback and a real WebSocket client that pairs as the page
// does. Sound: the format comes before the sound, the capture's output arrives in sequence, a
// capture at another rate is announced before its first message, and Listen off stops it. The
// page's keep-alive: a ping is answered.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers/input_fakes.h"
#include "helpers/system_fakes.h"
#include "platform/crypto.h"
#include "web/web_door.h"
#include "web/web_sign_in.h"

namespace tw {
namespace {

constexpr uint16_t kPort = 17771;

bool spinUntil(const std::function<bool()>& done, int milliseconds = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// What the page receives, in order: text messages as JSON, sound as (sequence, PCM).
struct Received {
  struct Sound {
    uint32_t sequence;
    std::vector<uint8_t> pcm;
  };
  std::vector<QJsonObject> texts;
  std::vector<Sound> sounds;
  std::vector<std::string> order;  // "text:<t>" or "sound"
};

class WebDoorTest : public ::testing::Test {
 protected:
  WebDoorTest() : actions_(state_, power_, launcher_) {
    char pattern[] = "/tmp/tw-web-door-XXXXXX";
    root_ = mkdtemp(pattern);
    door_ = std::make_unique<WebDoor>(DoorParts{state_, device_, clipboard_, actions_},
                                      root_ + "/tidewhisper", kPort, "127.0.0.1");
  }
  ~WebDoorTest() override {
    page_.reset();
    door_.reset();
    std::filesystem::remove_all(root_);
  }

  // A page that pairs with the door's key, as the real one does.
  void pair() {
    ASSERT_TRUE(door_->setOpen(true));
    const std::string address = door_->pairingAddress(std::time(nullptr) + 60);
    WebKey key{};
    ASSERT_TRUE(parseHex(address.substr(address.find("#k=") + 3), key));
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(kPort);
    page_ = std::make_unique<QWebSocket>(origin);
    QObject::connect(page_.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
      QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
      got_.order.push_back("text:" + message.value("t").toString().toStdString());
      got_.texts.push_back(message);
    });
    QObject::connect(
        page_.get(), &QWebSocket::binaryMessageReceived, [this](const QByteArray& data) {
          ASSERT_GE(data.size(), 4);
          const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
          uint32_t sequence =
              bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
          got_.sounds.push_back({sequence, {bytes + 4, bytes + data.size()}});
          got_.order.push_back("sound");
        });
    page_->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(kPort)));
    ASSERT_TRUE(spinUntil([&] { return !got_.texts.empty(); })) << "no challenge";
    const std::string nonce = got_.texts[0].value("nonce").toString().toStdString();
    QJsonObject answer{{"t", "pair"},
                       {"mac", QString::fromStdString(WebSignIn::pairingMac(key, nonce))},
                       {"name", "test page"}};
    page_->sendTextMessage(QString::fromUtf8(QJsonDocument(answer).toJson()));
    ASSERT_TRUE(spinUntil([&] { return got_.texts.size() >= 2; })) << "no answer to the pairing";
    ASSERT_EQ(got_.texts[1].value("t").toString(), QStringLiteral("ready"));
    got_ = {};
  }

  void listen(bool on) {
    page_->sendTextMessage(on ? R"({"t":"listen","on":true})" : R"({"t":"listen","on":false})");
    ASSERT_TRUE(spinUntil([&] { return state_.pcmListeners.load() == (on ? 1u : 0u); }));
  }

  // The capture thread's side: `frames` sample frames whose bytes count up from `first`.
  std::vector<uint8_t> capture(uint32_t frames, uint8_t first) {
    std::vector<uint8_t> pcm(frames * 4);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(first + i);
    handToListener(state_, pcm.data(), frames);
    return pcm;
  }

  std::vector<uint8_t> heardSince(size_t sound) const {
    std::vector<uint8_t> pcm;
    for (size_t i = sound; i < got_.sounds.size(); ++i)
      pcm.insert(pcm.end(), got_.sounds[i].pcm.begin(), got_.sounds[i].pcm.end());
    return pcm;
  }

  std::string root_;
  ServerState state_;
  test::RecordingInputDevice device_;
  test::RecordingClipboard clipboard_;
  test::FakePower power_;
  test::FakeLauncher launcher_;
  SystemActions actions_;
  std::unique_ptr<WebDoor> door_;
  std::unique_ptr<QWebSocket> page_;
  Received got_;
};

TEST_F(WebDoorTest, TheFormatComesFirstAndTheSoundFollowsTheCaptureAtItsRate) {
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(listen(true));
  ASSERT_TRUE(spinUntil([&] { return !got_.texts.empty(); }));
  ASSERT_EQ(got_.order.front(), "text:sound");
  EXPECT_EQ(got_.texts[0].value("rate").toInt(), 44100) << "no capture yet: the loopback's rate";
  EXPECT_EQ(got_.texts[0].value("channels").toInt(), 2);
  EXPECT_EQ(got_.texts[0].value("bits").toInt(), 16);

  // The loopback's sound, in order and whole.
  state_.streamSampleRate = 44100;
  std::vector<uint8_t> sent = capture(441, 0);
  std::vector<uint8_t> more = capture(441, 7);
  sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_TRUE(spinUntil([&] { return heardSince(0).size() >= sent.size(); }));
  EXPECT_EQ(heardSince(0), sent);
  for (size_t i = 1; i < got_.sounds.size(); ++i)
    EXPECT_EQ(got_.sounds[i].sequence, got_.sounds[i - 1].sequence + 1);

  // A capture device at 48000 Hz: the page hears of the rate before that sound.
  const size_t soundsBefore = got_.sounds.size();
  const size_t orderBefore = got_.order.size();
  state_.streamSampleRate = 48000;
  sent = capture(480, 3);
  ASSERT_TRUE(spinUntil([&] { return heardSince(soundsBefore).size() >= sent.size(); }));
  EXPECT_EQ(heardSince(soundsBefore), sent);
  ASSERT_GT(got_.order.size(), orderBefore);
  EXPECT_EQ(got_.order[orderBefore], "text:sound");
  EXPECT_EQ(got_.texts.back().value("rate").toInt(), 48000);

  // Listen off: nothing more, and the capture's output is no longer taken.
  ASSERT_NO_FATAL_FAILURE(listen(false));
  const size_t soundsAtOff = got_.sounds.size();
  capture(441, 1);
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(got_.sounds.size(), soundsAtOff);
}

TEST_F(WebDoorTest, APageThatListensLaterIsToldTheRateOfTheCaptureNow) {
  state_.streamSampleRate = 32000;
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(listen(true));
  ASSERT_TRUE(spinUntil([&] { return !got_.texts.empty(); }));
  EXPECT_EQ(got_.texts[0].value("t").toString(), QStringLiteral("sound"));
  EXPECT_EQ(got_.texts[0].value("rate").toInt(), 32000);
}

TEST_F(WebDoorTest, APingIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(pair());
  page_->sendTextMessage(R"({"t":"ping"})");
  ASSERT_TRUE(spinUntil([&] { return !got_.texts.empty(); }));
  EXPECT_EQ(got_.texts[0].value("t").toString(), QStringLiteral("pong"));
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
