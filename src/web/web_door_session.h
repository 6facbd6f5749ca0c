#pragma once

// What the web door's files share: a signed-in (or signing-in) socket and the bounds it is kept
// to. Only the door's own sources include this.

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>
#include <cstdint>
#include <optional>
#include <string>

#include "web/web_audio_fanout.h"
#include "web/web_door.h"
#include "web/web_input_lane.h"

namespace tw::door {

// No socket may send more than this in a message or a frame, even before its sign-in (the page's
// messages are far smaller).
inline constexpr qint64 kMaxMessageBytes = 65536;
// A socket ended on purpose is told why first, in a "refused" message; the page reads that, not
// the close code, to decide whether to try again.
inline constexpr auto kCloseRefused = QWebSocketProtocol::CloseCodePolicyViolated;

// Sound: 16-bit stereo at the capture's rate, 44100 Hz from the loopback and the device's own
// rate in capture-device mode. A listener's own queue holds at most 200 ms.
inline constexpr uint32_t kLoopbackRate = 44100;
inline constexpr size_t kListenerQueueMs = 200;

constexpr size_t bytesFor(size_t ms, uint32_t rate) {
  return ms * rate * 4 / 1000;
}

inline void sendJson(QWebSocket* socket, const QJsonObject& message) {
  socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

}  // namespace tw::door

namespace tw {

struct WebDoor::Session {
  WebInputLane::Device number = 0;  // for the input lane: the buttons this session holds
  QWebSocket* socket = nullptr;
  uint32_t peer = 0;
  std::string nonce;
  // A pairing by code under way: the challenge it answers and the key both sides derived.
  std::string codeNonce;
  std::optional<Sha256Digest> codeKey;
  std::string deviceId;
  bool signedIn = false;
  bool listening = false;
  bool ended = false;
  bool refused = false;     // told why and being closed: nothing more it sends is carried out
  bool leftLane = false;    // its device has left the input lane
  unsigned toldRights = 0;  // the rights the page was last told of (at sign-in, or since)
  ListenerQueue sound{door::bytesFor(door::kListenerQueueMs, door::kLoopbackRate)};
  uint64_t soundDropped = 0;
  QTimer deadline;
};

}  // namespace tw
