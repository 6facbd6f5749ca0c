#include "web/web_door.h"

#include <arpa/inet.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <optional>
#include <utility>

#include "access/address_range.h"
#include "platform/crypto.h"
#include "platform/debug_log.h"

namespace tw {
namespace {

// A request's head larger than this is refused; so is one not complete within the time.
constexpr qint64 kMaxHeadBytes = 8192;
constexpr int kHeadMilliseconds = 10000;
// A socket that has not signed in by then is closed.
constexpr int kSignInMilliseconds = 30000;
// No socket may send more than this in a message or a frame, even before its sign-in (the page's
// messages are far smaller); no more than so many sockets may wait for their sign-in, from one
// address and in all.
constexpr qint64 kMaxMessageBytes = 65536;
constexpr size_t kMaxWaitingPerAddress = 8;
constexpr size_t kMaxWaiting = 64;
// How often the signed-in devices are looked up in the list, for a Forget done elsewhere.
constexpr int kCheckMilliseconds = 1000;
// A socket ended on purpose is told why first, in a "refused" message; the page reads that, not
// the close code, to decide whether to try again.
constexpr auto kCloseRefused = QWebSocketProtocol::CloseCodePolicyViolated;

// Sound: 16-bit stereo at the capture's rate, 44100 Hz from the loopback and the device's own
// rate in capture-device mode. A listener's own queue holds at most 200 ms; its socket is given
// more only while less than 50 ms waits in it. The capture's output is gathered every 5 ms.
constexpr uint32_t kLoopbackRate = 44100;
constexpr size_t kListenerQueueMs = 200;
constexpr size_t kSocketBacklogMs = 50;
constexpr int kSoundTickMs = 5;

constexpr size_t bytesFor(size_t ms, uint32_t rate) {
  return ms * rate * 4 / 1000;
}

uint32_t networkOrder(const QHostAddress& address) {
  bool ok = false;
  quint32 host = address.toIPv4Address(&ok);
  return ok ? htonl(host) : 0;
}

QByteArray contentType(const std::string& file) {
  if (file.ends_with(".html")) return "text/html; charset=utf-8";
  if (file.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/javascript; charset=utf-8";
}

}  // namespace

struct WebDoor::Session {
  WebInputLane::Device number = 0;  // for the input lane: the buttons this session holds
  QWebSocket* socket = nullptr;
  uint32_t peer = 0;
  std::string nonce;
  std::string deviceId;
  bool signedIn = false;
  bool listening = false;
  bool ended = false;
  bool refused = false;  // told why and being closed: nothing more it sends is carried out
  ListenerQueue sound{bytesFor(kListenerQueueMs, kLoopbackRate)};
  uint64_t soundDropped = 0;
  QTimer deadline;
};

WebDoor::WebDoor(const DoorParts& parts, std::string folder, uint16_t port,
                 std::string listenAddress)
    : state_(parts.state),
      store_(std::move(folder)),
      signIn_(store_),
      lane_(parts.state, parts.input, parts.clipboard, parts.actions, std::chrono::milliseconds(10),
            parts.gate),
      port_(port),
      listenAddress_(std::move(listenAddress)),
      sockets_(QStringLiteral("Tidewhisper"), QWebSocketServer::NonSecureMode) {
  connect(&http_, &QTcpServer::newConnection, this, [this] { acceptHttp(); });
  connect(&sockets_, &QWebSocketServer::newConnection, this, [this] { acceptWebSocket(); });
  connect(&soundTimer_, &QTimer::timeout, this, [this] { sendSound(); });
  connect(&checkTimer_, &QTimer::timeout, this, [this] { checkDevices(); });
  checkTimer_.start(kCheckMilliseconds);
  state_.pcmListener = &fanout_;
}

WebDoor::~WebDoor() {
  removeListener(state_);
  endPairing();
  http_.close();
  for (auto& session : sessions_) {
    // An ended session's socket is already on its way out, and may be gone.
    if (session->ended) continue;
    session->socket->disconnect(this);
    session->socket->abort();
    session->socket->deleteLater();
  }
  sessions_.clear();
}

bool WebDoor::setOpen(bool open) {
  if (!open) {
    http_.close();
    for (auto& session : sessions_) session->socket->close();
    debugPrintf("Web door closed\n");
    return true;
  }
  if (http_.isListening()) return true;
  const QHostAddress where = listenAddress_.empty()
                                 ? QHostAddress(QHostAddress::AnyIPv4)
                                 : QHostAddress(QString::fromStdString(listenAddress_));
  if (!http_.listen(where, port_)) {
    debugPrintf("Web door: cannot listen on port %u: %s\n", port_,
                http_.errorString().toUtf8().constData());
    return false;
  }
  debugPrintf("Web door open on port %u\n", port_);
  return true;
}

std::string WebDoor::address() const {
  uint32_t local = state_.localAddress.load();
  std::string host = local != 0 ? addressText(local) : "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

std::string WebDoor::pairingAddress(std::time_t expires) {
  auto pairing = WebSignIn::makePairingKey(store_, expires);
  if (!pairing) return {};
  pairingKeyHex_ = toHex(pairing->key);
  return address() + "#k=" + pairingKeyHex_;
}

void WebDoor::endPairing() {
  if (pairingKeyHex_.empty()) return;
  // Only our own key: a later `--web-pair` made another one that stays valid.
  auto current = store_.pairingKey();
  if (current && toHex(current->key) == pairingKeyHex_) store_.clearPairingKey();
  pairingKeyHex_.clear();
}

void WebDoor::forget(const std::string& id) {
  store_.forget(id);
  std::vector<Session*> signedIn;
  for (auto& session : sessions_)
    if (session->signedIn && session->deviceId == id) signedIn.push_back(session.get());
  for (Session* session : signedIn) refuse(session, "forgotten", "forget");
  if (devicesChanged) devicesChanged();
}

void WebDoor::acceptHttp() {
  while (QTcpSocket* socket = http_.nextPendingConnection()) {
    const uint32_t peer = networkOrder(socket->peerAddress());
    if (!sourceAllowed(peer, HostIdentity::ofThisHost(port_)) && !store_.rangeTrusts(peer)) {
      debugPrintf("Web door: %s is outside this host's networks; closed\n",
                  addressText(peer).c_str());
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kHeadMilliseconds, socket, [socket] {
      if (socket->property("tw_answered").toBool()) return;
      socket->abort();
    });
  }
}

void WebDoor::answer(QTcpSocket* socket, int status, const char* reason, const QByteArray& type,
                     const QByteArray& body) {
  socket->setProperty("tw_answered", true);
  socket->disconnect(this);
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
  head += "Content-Type: " + type + "\r\n";
  head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "X-Frame-Options: DENY\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  head +=
      "Content-Security-Policy: default-src 'self'; connect-src 'self' ws:; "
      "frame-ancestors 'none'\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head);
  socket->write(body);
  socket->disconnectFromHost();
}

void WebDoor::inspect(QTcpSocket* socket) {
  // Accepted before the door was closed: nothing more is served on it.
  if (!isOpen()) {
    socket->abort();
    return;
  }
  // Peeked, not read: a WebSocket's handshake is read again by the WebSocket server.
  const QByteArray head = socket->peek(kMaxHeadBytes);
  const qsizetype end = head.indexOf("\r\n\r\n");
  if (end < 0) {
    if (head.size() >= kMaxHeadBytes) answer(socket, 431, "Too Large", "text/plain", "");
    return;
  }
  const QList<QByteArray> lines = head.left(end).split('\n');
  const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
  QByteArray host;
  QByteArray origin;
  QByteArray upgrade;
  int hostCount = 0;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "host") {
      host = value;
      ++hostCount;
    }
    if (name == "origin") origin = value;
    if (name == "upgrade") upgrade = value.toLower();
  }
  if (request.size() != 3 || (request[0] != "GET" && request[0] != "HEAD")) {
    answer(socket, 405, "Method Not Allowed", "text/plain", "");
    return;
  }
  if (hostCount != 1 || !hostHeaderAllowed(host.toStdString(), HostIdentity::ofThisHost(port_))) {
    debugPrintf("Web door: request for host '%s' refused\n", host.left(100).constData());
    answer(socket, 421, "Misdirected Request", "text/plain", "Not this host\n");
    return;
  }
  std::string file;
  if (!pageTarget(request[1].toStdString(), file)) {
    answer(socket, 404, "Not Found", "text/plain", "Not found\n");
    return;
  }
  if (!file.empty()) {
    QFile page(QStringLiteral(":/tidewhisper/web/") + QString::fromStdString(file));
    if (!page.open(QIODevice::ReadOnly)) {
      answer(socket, 404, "Not Found", "text/plain", "Not found\n");
      return;
    }
    QByteArray body = page.readAll();
    if (request[0] == "HEAD") body.clear();
    answer(socket, 200, "OK", contentType(file), body);
    return;
  }
  if (upgrade != "websocket") {
    answer(socket, 426, "Upgrade Required", "text/plain", "");
    return;
  }
  if (!originAllowed(origin.toStdString(), host.toStdString())) {
    debugPrintf("Web door: WebSocket from origin '%s' refused\n", origin.left(100).constData());
    answer(socket, 403, "Forbidden", "text/plain", "Foreign origin\n");
    return;
  }
  socket->setProperty("tw_answered", true);
  // The WebSocket server owns the socket from here on: none of our connections to it may stay
  // (the deleteLater at its disconnection above among them).
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  sockets_.handleConnection(socket);
}

bool WebDoor::roomToSignIn(uint32_t peer) const {
  size_t waiting = 0;
  size_t fromPeer = 0;
  for (const auto& session : sessions_) {
    if (session->signedIn || session->ended) continue;
    ++waiting;
    if (session->peer == peer) ++fromPeer;
  }
  return waiting < kMaxWaiting && fromPeer < kMaxWaitingPerAddress;
}

void WebDoor::acceptWebSocket() {
  while (QWebSocket* socket = sockets_.nextPendingConnection()) {
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    const uint32_t peer = networkOrder(socket->peerAddress());
    // A handshake that finished after the door was closed, or one socket too many waiting.
    const char* refusal = !isOpen()             ? "the door is closed"
                          : !roomToSignIn(peer) ? "too many sockets waiting for their sign-in"
                                                : nullptr;
    if (refusal != nullptr) {
      debugPrintf("Web door: WebSocket from %s closed: %s\n", addressText(peer).c_str(), refusal);
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto session = std::make_unique<Session>();
    Session* s = session.get();
    s->number = ++sessionsMade_;
    s->socket = socket;
    s->peer = peer;
    s->nonce = WebSignIn::makeNonce();
    sessions_.push_back(std::move(session));
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, s](const QString& text) { onMessage(s, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, s] { endSession(s); });
    s->deadline.setSingleShot(true);
    connect(&s->deadline, &QTimer::timeout, this, [s] {
      if (!s->signedIn) s->socket->close(kCloseRefused, QStringLiteral("no sign-in"));
    });
    s->deadline.start(kSignInMilliseconds);
    QJsonObject challenge{{"t", "challenge"}, {"nonce", QString::fromStdString(s->nonce)}};
    socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(challenge).toJson(QJsonDocument::Compact)));
  }
}

void WebDoor::onMessage(Session* session, const QString& text) {
  if (session->ended || session->refused || text.size() > kMaxMessageBytes) return;
  const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
  if (session->signedIn)
    controlMessage(session, message);
  else
    signInMessage(session, message);
}

void WebDoor::refuse(Session* session, const std::string& why, const char* then) {
  debugPrintf("Web door: %s from %s refused: %s\n", session->signedIn ? "device" : "sign-in",
              addressText(session->peer).c_str(), why.c_str());
  QJsonObject refused{{"t", "refused"}, {"why", QString::fromStdString(why)}, {"then", then}};
  session->socket->sendTextMessage(
      QString::fromUtf8(QJsonDocument(refused).toJson(QJsonDocument::Compact)));
  session->refused = true;
  session->socket->close(kCloseRefused, QString::fromStdString(why));
}

void WebDoor::signInMessage(Session* session, const QJsonObject& message) {
  const QString type = message.value("t").toString();
  if (type != "pair" && type != "signin") return;
  // One challenge, one answer.
  const std::string nonce = session->nonce;
  session->nonce.clear();
  if (!limiter_.allow(session->peer, AttemptLimiter::Clock::now())) {
    refuse(session, "too many attempts", "wait");
    return;
  }
  const std::time_t now = std::time(nullptr);
  const std::string mac = message.value("mac").toString().toStdString();
  WebSignIn::Result result =
      type == "pair"
          ? signIn_.pair(nonce, mac, message.value("name").toString().left(80).toStdString(), now)
          : signIn_.signIn(nonce, message.value("id").toString().toStdString(), mac, now);
  if (result.outcome == WebSignIn::Outcome::kRefused) {
    // A list that cannot be read says nothing of the device: the page keeps its key and retries.
    const char* then = result.unknownDevice ? "forget" : result.listUnreadable ? "wait" : "pair";
    refuse(session, result.reason, then);
    return;
  }
  session->signedIn = true;
  session->deviceId = result.deviceId;
  session->deadline.stop();
  debugPrintf("Web door: device %s %s from %s\n", result.deviceId.c_str(),
              result.outcome == WebSignIn::Outcome::kPaired ? "paired" : "signed in",
              addressText(session->peer).c_str());
  QJsonObject ready{{"t", "ready"},
                    {"id", QString::fromStdString(result.deviceId)},
                    {"paired", result.outcome == WebSignIn::Outcome::kPaired},
                    {"host", QString::fromUtf8(state_.hostName.data())}};
  session->socket->sendTextMessage(
      QString::fromUtf8(QJsonDocument(ready).toJson(QJsonDocument::Compact)));
  if (devicesChanged) devicesChanged();
}

void WebDoor::controlMessage(Session* session, const QJsonObject& message) {
  // A device forgotten meanwhile (in another process) is shut out at its next message, if the
  // periodic check has not done so yet.
  if (const Standing now = standing(session->deviceId); now != Standing::kListed) {
    shutOut(session, now);
    return;
  }
  const QString type = message.value("t").toString();
  if (type == "ping") {
    // The page's question whether we are still here, on a connection that may be silent.
    session->socket->sendTextMessage(QStringLiteral(R"({"t":"pong"})"));
  } else if (type == "move") {
    lane_.move(message.value("dx").toInt(), message.value("dy").toInt());
  } else if (type == "button") {
    lane_.button(session->number, static_cast<uint8_t>(message.value("b").toInt()),
                 message.value("down").toBool());
  } else if (type == "wheel") {
    lane_.wheel(message.value("n").toInt());
  } else if (type == "key") {
    const QJsonArray mods = message.value("mods").toArray();
    std::vector<std::string> names;
    for (const auto& m : mods) names.push_back(m.toString().toStdString());
    std::vector<std::string_view> views(names.begin(), names.end());
    lane_.key(message.value("k").toString().toStdString(), views);
  } else if (type == "text") {
    const QString text =
        message.value("s").toString().left(static_cast<qsizetype>(WebInputLane::kMaxTextUnits));
    lane_.text(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                   static_cast<size_t>(text.size())));
  } else if (type == "listen") {
    setListening(session, message.value("on").toBool());
  } else if (type == "system") {
    lane_.system(static_cast<uint16_t>(message.value("code").toInt()));
  }
}

WebDoor::Standing WebDoor::standing(const std::string& deviceId) {
  // The stamp is taken before the read: a change in between is read again next time.
  const int64_t stamp = store_.listStamp();
  if (!devicesRead_ || stamp != devicesStamp_) {
    std::optional<std::vector<WebDevice>> devices = store_.readDevices();
    devicesRead_ = devices.has_value();
    if (!devicesRead_) return Standing::kUnknown;
    devices_ = std::move(*devices);
    devicesStamp_ = stamp;
  }
  const bool listed = std::any_of(devices_.begin(), devices_.end(),
                                  [&](const WebDevice& d) { return d.id == deviceId; });
  return listed ? Standing::kListed : Standing::kGone;
}

void WebDoor::shutOut(Session* session, Standing standing) {
  if (standing == Standing::kGone)
    refuse(session, "forgotten", "forget");
  else
    refuse(session, "the device list cannot be read", "wait");
}

void WebDoor::checkDevices() {
  std::vector<std::pair<Session*, Standing>> out;
  for (auto& session : sessions_) {
    if (!session->signedIn || session->ended || session->refused) continue;
    if (const Standing now = standing(session->deviceId); now != Standing::kListed)
      out.emplace_back(session.get(), now);
  }
  for (const auto& [session, now] : out) shutOut(session, now);
}

void WebDoor::setListening(Session* session, bool on) {
  if (session->listening == on) return;
  session->listening = on;
  uint32_t count = 0;
  for (const auto& s : sessions_) count += s->listening ? 1 : 0;
  if (on) {
    if (count == 1) soundRate_ = captureRate();
    tellFormat(session);
  } else {
    while (!session->sound.empty()) session->sound.pop();
  }
  const bool first = state_.pcmListeners.load() == 0 && count > 0;
  if (first) fanout_.clear();
  state_.pcmListeners = count;
  if (first) {
    wakeCapture(state_);
    soundTimer_.start(kSoundTickMs);
  }
  if (count == 0) soundTimer_.stop();
  debugPrintf("Web door: device %s %s listening (%u listening)\n", session->deviceId.c_str(),
              on ? "started" : "stopped", count);
}

uint32_t WebDoor::captureRate() const {
  const uint32_t rate = state_.streamSampleRate.load();
  return rate != 0 ? rate : kLoopbackRate;
}

void WebDoor::tellFormat(Session* session) {
  QJsonObject format{
      {"t", "sound"}, {"rate", static_cast<int>(soundRate_)}, {"channels", 2}, {"bits", 16}};
  session->socket->sendTextMessage(
      QString::fromUtf8(QJsonDocument(format).toJson(QJsonDocument::Compact)));
  session->sound.setMaxBytes(bytesFor(kListenerQueueMs, soundRate_));
}

void WebDoor::sendSound() {
  pcm_.clear();
  fanout_.take(pcm_);
  // A capture started again at another rate (another device, or back to the loopback): the
  // pages hear of it before its first sound message.
  if (const uint32_t rate = captureRate(); rate != soundRate_) {
    soundRate_ = rate;
    for (auto& session : sessions_)
      if (session->listening && !session->ended) tellFormat(session.get());
  }
  const auto backlog = static_cast<qint64>(bytesFor(kSocketBacklogMs, soundRate_));
  QByteArray message;
  if (!pcm_.empty()) {
    std::vector<uint8_t> bytes = soundMessage(soundSequence_++, pcm_.data(), pcm_.size());
    message = QByteArray(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<qsizetype>(bytes.size()));
  }
  for (auto& session : sessions_) {
    if (!session->listening || session->ended) continue;
    if (!message.isEmpty()) {
      std::vector<uint8_t> copy(message.begin(), message.end());
      session->soundDropped += session->sound.push(std::move(copy), pcm_.size());
    }
    while (!session->sound.empty() && session->socket->bytesToWrite() < backlog) {
      std::vector<uint8_t> next = session->sound.pop();
      session->socket->sendBinaryMessage(QByteArray(reinterpret_cast<const char*>(next.data()),
                                                    static_cast<qsizetype>(next.size())));
    }
  }
}

void WebDoor::endSession(Session* session) {
  if (session->ended) return;
  session->ended = true;
  setListening(session, false);
  if (session->signedIn) lane_.deviceLeft(session->number);
  session->socket->disconnect(this);
  session->socket->deleteLater();
  // Removed once control is back in the event loop: the caller may still hold the session.
  QTimer::singleShot(0, this, [this, session] {
    std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
  });
}

}  // namespace tw
