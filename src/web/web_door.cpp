#include "web/web_door.h"

#include <arpa/inet.h>

#include <QFile>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <utility>

#include "access/address_range.h"
#include "platform/crypto.h"
#include "platform/debug_log.h"
#include "web/pairing_code.h"
#include "web/web_door_session.h"

namespace tw {
namespace {

// A request's head larger than this is refused; so is one not complete within the time.
constexpr qint64 kMaxHeadBytes = 8192;
constexpr int kHeadMilliseconds = 10000;
// No more than so many connections may be on their way to a complete request head, from one
// address (more are closed at once) and in all (the oldest is closed for a new one): each
// holds a descriptor, and a LAN host that opens connections and says nothing must not use them
// all up. A browser opens a few at a time.
constexpr size_t kMaxUnfinishedPerAddress = 8;
constexpr size_t kMaxUnfinished = 128;
// After an accept that failed (out of descriptors), the door listens again after this long.
constexpr int kAcceptPauseMilliseconds = 100;
// A socket that has not signed in by then is closed; the page answers its challenge at once.
constexpr int kSignInMilliseconds = 5000;
// No more than so many sockets may wait for their sign-in, from one address and in all; the
// oldest waiting one makes room for a new one.
constexpr size_t kMaxWaitingPerAddress = 8;
constexpr size_t kMaxWaiting = 64;
// How often the signed-in devices are looked up in the list, for a Forget done elsewhere.
constexpr int kCheckMilliseconds = 1000;

// QHostAddress gives the number in host order, while sourceAllowed, rangeTrusts and addressText
// are handed network order. An address with no IPv4 form becomes 0.
uint32_t networkOrder(const QHostAddress& address) {
  bool ok = false;
  quint32 host = address.toIPv4Address(&ok);
  return ok ? htonl(host) : 0;
}

// A name with neither ending is declared to be JavaScript. Since the answer forbids the browser to
// guess types, a new kind of page file needs its own line here.
QByteArray contentType(const std::string& file) {
  if (file.ends_with(".html")) return "text/html; charset=utf-8";
  if (file.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/javascript; charset=utf-8";
}

}  // namespace

using door::kCloseRefused;
using door::kMaxMessageBytes;
using door::sendJson;

WebDoor::WebDoor(const DoorParts& parts, std::string folder, uint16_t port,
                 std::string listenAddress)
    : state_(parts.state),
      actions_(parts.actions),
      store_(std::move(folder)),
      signIn_(store_),
      lane_(parts.state, parts.input, parts.clipboard, parts.actions, std::chrono::milliseconds(10),
            parts.gate),
      port_(port),
      listenAddress_(std::move(listenAddress)),
      sockets_(QStringLiteral("Tidewhisper"), QWebSocketServer::NonSecureMode) {
  connect(&http_, &QTcpServer::newConnection, this, [this] { acceptHttp(); });
  // Out of descriptors, the server stops accepting: it passes, so accept again a little later.
  connect(&http_, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
    // One line for a run of failures.
    if (!acceptFailing_)
      debugPrintf("Web door: accepting a connection failed (%s): trying again\n",
                  http_.errorString().toUtf8().constData());
    acceptFailing_ = true;
    QTimer::singleShot(kAcceptPauseMilliseconds, this, [this] {
      if (http_.isListening()) http_.resumeAccepting();
    });
  });
  connect(&sockets_, &QWebSocketServer::newConnection, this, [this] { acceptWebSocket(); });
  connect(&soundTimer_, &QTimer::timeout, this, [this] { sendSound(); });
  connect(&checkTimer_, &QTimer::timeout, this, [this] { checkDevices(); });
  checkTimer_.start(kCheckMilliseconds);
  state_.pcmListener = &fanout_;
  // From the lane's thread to ours; a report still on its way when the door goes is dropped.
  lane_.onSystemOutcome([this](WebInputLane::Device device, uint16_t code, ActionOutcome outcome) {
    QMetaObject::invokeMethod(
        this, [this, device, code, outcome] { systemOutcome(device, code, outcome); },
        Qt::QueuedConnection);
  });
}

WebDoor::~WebDoor() {
  // fanout_ is a member of this door, so it is taken off the server state before anything is torn
  // down.
  removeListener(state_);
  endPairing();
  http_.close();
  for (auto& session : sessions_) {
    // An ended session's socket is already on its way out, and may be gone.
    if (session->ended) continue;
    // Disconnected first, because abort can emit disconnected, which would run endSession on a
    // door that is being destroyed.
    session->socket->disconnect(this);
    session->socket->abort();
    session->socket->deleteLater();
  }
  sessions_.clear();
}

bool WebDoor::setOpen(bool open) {
  if (!open) {
    http_.close();
    // The door's devices leave now, before their sockets have finished closing: what they have
    // waiting in the lane goes with them.
    for (auto& session : sessions_) {
      leaveLane(session.get());
      session->socket->close();
    }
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
  // While no local address is set (0), the loopback address is given, which works only on this
  // computer.
  std::string host = local != 0 ? addressText(local) : "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

std::string WebDoor::pairingAddress(std::time_t expires) {
  auto pairing = WebSignIn::makePairingKey(store_, expires);
  if (!pairing) return {};
  pairingKeyHex_ = toHex(pairing->key);
  // A browser does not send the fragment with its request, so the key stays out of the request
  // head and only script in the page can read it.
  return address() + "#k=" + pairingKeyHex_;
}

std::string WebDoor::pairingCode() const {
  WebKey key{};
  if (pairingKeyHex_.empty() || !parseHex(pairingKeyHex_, key)) return {};
  return pairing_code::shown(pairing_code::codeOf(key));
}

void WebDoor::endPairing() {
  if (pairingKeyHex_.empty()) return;
  // Only our own key: a later `--web-pair` made another one that stays valid.
  auto current = store_.pairingKey();
  if (current && toHex(current->key) == pairingKeyHex_) store_.clearPairingKey();
  pairingKeyHex_.clear();
}

bool WebDoor::forget(const std::string& id) {
  if (!store_.forget(id)) {
    debugPrintf("Web door: device %s could not be forgotten\n", id.c_str());
    return false;
  }
  std::vector<Session*> signedIn;
  for (auto& session : sessions_)
    if (session->signedIn && session->deviceId == id) signedIn.push_back(session.get());
  for (Session* session : signedIn) refuse(session, "forgotten", "forget");
  if (devicesChanged) devicesChanged();
  return true;
}

const HostIdentity& WebDoor::hostIdentity() {
  // Loopback is always among the interfaces: none at all is a table that could not be read
  // (out of descriptors, say), and the last reading stands until it can be read again.
  HostIdentity now = HostIdentity::ofThisHost(port_);
  if (!now.interfaces.empty() || identity_.interfaces.empty()) identity_ = std::move(now);
  return identity_;
}

void WebDoor::acceptHttp() {
  acceptFailing_ = false;
  while (QTcpSocket* socket = http_.nextPendingConnection()) {
    const uint32_t peer = networkOrder(socket->peerAddress());
    if (!sourceAllowed(peer, hostIdentity()) && !store_.rangeTrusts(peer)) {
      debugPrintf("Web door: %s is outside this host's networks; closed\n",
                  addressText(peer).c_str());
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (!admitUnfinished(socket, peer)) {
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

bool WebDoor::admitUnfinished(QTcpSocket* socket, uint32_t peer) {
  // Those answered, handed on or gone since are no longer counted.
  std::erase_if(unfinished_, [](const Unfinished& u) {
    return u.socket.isNull() || u.socket->property("tw_answered").toBool() ||
           u.socket->state() != QAbstractSocket::ConnectedState;
  });
  const size_t fromPeer = static_cast<size_t>(std::count_if(
      unfinished_.begin(), unfinished_.end(), [&](const Unfinished& u) { return u.peer == peer; }));
  if (fromPeer >= kMaxUnfinishedPerAddress) {
    noteUnfinishedRefusal(peer);
    return false;
  }
  if (unfinished_.size() >= kMaxUnfinished) {
    // The oldest makes room: a flood from many addresses cannot keep a new browser out.
    QTcpSocket* oldest = unfinished_.front().socket;
    unfinished_.erase(unfinished_.begin());
    noteUnfinishedRefusal(peer);
    oldest->abort();
  }
  unfinished_.push_back({socket, peer});
  return true;
}

void WebDoor::noteUnfinishedRefusal(uint32_t peer) {
  // At most one line a second: a flood must not fill the journal.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastUnfinishedLine_ < std::chrono::seconds(1)) return;
  lastUnfinishedLine_ = now;
  debugPrintf("Web door: too many unfinished requests (%s): connection closed\n",
              addressText(peer).c_str());
}

void WebDoor::answer(QTcpSocket* socket, int status, const char* reason, const QByteArray& type,
                     const QByteArray& body) {
  socket->setProperty("tw_answered", true);
  // Stops inspect from running again on bytes that still arrive. The deleteLater connection has
  // the socket itself as receiver, so it stays and frees the socket later.
  socket->disconnect(this);
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
  head += "Content-Type: " + type + "\r\n";
  head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "X-Frame-Options: DENY\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  // Scripts and styles must come from files of this door; inline ones in the page are blocked. ws:
  // is named because not every browser counts a WebSocket to the page's own host as 'self'.
  head +=
      "Content-Security-Policy: default-src 'self'; connect-src 'self' ws:; "
      "frame-ancestors 'none'\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head);
  socket->write(body);
  // Closes only after the bytes queued by the two writes have been sent.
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
  if (hostCount != 1 || !hostHeaderAllowed(host.toStdString(), hostIdentity())) {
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

void WebDoor::makeRoomToSignIn(uint32_t peer) {
  // The sessions are in the order they came: the first waiting one found is the oldest.
  Session* oldest = nullptr;
  Session* oldestFromPeer = nullptr;
  size_t waiting = 0;
  size_t fromPeer = 0;
  for (const auto& session : sessions_) {
    if (session->signedIn || session->ended || session->refused) continue;
    ++waiting;
    if (oldest == nullptr) oldest = session.get();
    if (session->peer == peer) {
      ++fromPeer;
      if (oldestFromPeer == nullptr) oldestFromPeer = session.get();
    }
  }
  Session* out = fromPeer >= kMaxWaitingPerAddress ? oldestFromPeer
                 : waiting >= kMaxWaiting          ? oldest
                                                   : nullptr;
  if (out == nullptr) return;
  debugPrintf("Web door: WebSocket from %s closed: too many sockets waiting for their sign-in\n",
              addressText(out->peer).c_str());
  out->refused = true;
  out->socket->abort();
}

void WebDoor::acceptWebSocket() {
  while (QWebSocket* socket = sockets_.nextPendingConnection()) {
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    const uint32_t peer = networkOrder(socket->peerAddress());
    // A handshake that finished after the door was closed.
    if (!isOpen()) {
      debugPrintf("Web door: WebSocket from %s closed: the door is closed\n",
                  addressText(peer).c_str());
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // A full pool closes its oldest waiting socket rather than this one: sockets that never
    // sign in cannot keep a page out that signs in at once.
    makeRoomToSignIn(peer);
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
    sendJson(socket, challenge);
  }
}

void WebDoor::endSession(Session* session) {
  if (session->ended) return;
  session->ended = true;
  setListening(session, false);
  leaveLane(session);
  session->socket->disconnect(this);
  session->socket->deleteLater();
  // Removed once control is back in the event loop: the caller may still hold the session.
  QTimer::singleShot(0, this, [this, session] {
    std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
  });
}

}  // namespace tw
