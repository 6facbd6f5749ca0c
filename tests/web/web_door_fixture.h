// A real web door on loopback and pages that reach it over real WebSockets, as the page does.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/free_port.h"
#include "helpers/input_fakes.h"
#include "helpers/system_fakes.h"
#include "platform/crypto.h"
#include "web/web_door.h"
#include "web/web_sign_in.h"

namespace tw::test {

// This test process's own port for the door, chosen at its first use (once Qt's application
// object is there).
inline uint16_t doorPort() {
  static const uint16_t port = freeLoopbackPort();
  return port;
}

inline bool spinUntil(const std::function<bool()>& done, int milliseconds = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// One page's socket and what it receives, in order: text messages as JSON, sound as (sequence,
// PCM).
class TestPage {
 public:
  struct Sound {
    uint32_t sequence;
    std::vector<uint8_t> pcm;
  };

  TestPage() : socket(QStringLiteral("http://127.0.0.1:%1").arg(doorPort())) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
      order.push_back("text:" + message.value("t").toString().toStdString());
      texts.push_back(message);
    });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& data) {
      ASSERT_GE(data.size(), 4);
      const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
      uint32_t sequence =
          bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
      sounds.push_back({sequence, {bytes + 4, bytes + data.size()}});
      order.push_back("sound");
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
  }

  void open() { socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(doorPort()))); }
  // Opens the socket and waits for the door's challenge; its nonce.
  std::string challenge() {
    open();
    if (!spinUntil([&] { return !texts.empty() || closed; }) || texts.empty()) return {};
    return texts[0].value("nonce").toString().toStdString();
  }
  void send(const QJsonObject& message) {
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson()));
  }
  // Pairs with `door`'s pairing key, as the real page does (opening the socket first if it is
  // not open yet); what it received is cleared after.
  void pair(WebDoor& door) {
    const std::string address = door.pairingAddress(std::time(nullptr) + 60);
    WebKey key{};
    ASSERT_TRUE(parseHex(address.substr(address.find("#k=") + 3), key));
    const std::string nonce =
        texts.empty() ? challenge() : texts[0].value("nonce").toString().toStdString();
    ASSERT_FALSE(nonce.empty()) << "no challenge";
    send({{"t", "pair"},
          {"mac", QString::fromStdString(WebSignIn::pairingMac(key, nonce))},
          {"name", "test page"}});
    ASSERT_TRUE(spinUntil([&] { return texts.size() >= 2; })) << "no answer to the pairing";
    ASSERT_EQ(texts[1].value("t").toString(), QStringLiteral("ready"));
    deviceId = texts[1].value("id").toString().toStdString();
    ready = texts[1];
    texts.clear();
    sounds.clear();
    order.clear();
  }

  QWebSocket socket;
  std::vector<QJsonObject> texts;
  std::vector<Sound> sounds;
  std::vector<std::string> order;  // "text:<t>" or "sound"
  std::string deviceId;            // once paired
  QJsonObject ready;               // the door's answer to the pairing
  bool closed = false;
};

// A door on 127.0.0.1:doorPort() with its list in a folder of its own.
class DoorTest : public ::testing::Test {
 protected:
  DoorTest() : actions_(state_, power_, launcher_) {
    char pattern[] = "/tmp/tw-web-door-XXXXXX";
    root_ = mkdtemp(pattern);
    door_ = std::make_unique<WebDoor>(DoorParts{state_, pc_, clipboard_, actions_},
                                      root_ + "/tidewhisper", doorPort(), "127.0.0.1");
  }
  ~DoorTest() override {
    door_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string root_;
  ServerState state_;
  RecordingInputDevice device_;
  SharedInputDevice pc_{device_};
  RecordingClipboard clipboard_;
  FakePower power_;
  FakeLauncher launcher_;
  SystemActions actions_;
  std::unique_ptr<WebDoor> door_;
};

}  // namespace tw::test
