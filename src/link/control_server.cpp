#include "link/control_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "link/record_assembly.h"
#include "platform/debug_log.h"
#include "platform/neighbour_table.h"
#include "platform/socket_owner.h"
#include "platform/sockets.h"
#include "platform/users.h"

namespace tw {
namespace {

constexpr int kBacklog = 4;

// How long a client may be gone before its connection ends as a failed read or send does. The
// handheld clients drop off Wi-Fi without a word; without these, a dead peer holds the one client
// slot (and a blocked send the capture path) until the system's retransmissions give up, about
// 15 minutes later, and a live peer that never reads holds them for ever.
//  - Idle: the first keepalive probe after 20 s of silence; with the user timeout set, the kernel
//    ends the connection at the first probe check after it (5 s later) that finds nothing heard
//    for 10 s or more: a dead idle peer is dropped about 25 s after it last spoke.
//  - Data in flight or a closed window: TCP_USER_TIMEOUT ends the connection when sent data (or
//    the zero-window probes) stay unacknowledged for 10 s.
// The keepalive count only matters where the kernel ignores the user timeout for keepalive; there
// 20 s + 2 x 5 s = 30 s.
constexpr int kKeepIdleSeconds = 20;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 2;
constexpr unsigned kUserTimeoutMs = 10000;

// OS keepalive and the user timeout on an accepted socket; failures are not examined (the
// connection then behaves as it would without them).
void setDeadPeerLimits(int socket) {
  (void)setSocketOption(socket, SocketOption::kKeepAlive, 1);
  setDeadPeerTimes(socket, kKeepIdleSeconds, kKeepIntervalSeconds, kKeepCount, kUserTimeoutMs);
}

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Hands out `length` bytes already read first, then reads from `inner`.
class PrefixReader : public ConnectionReader {
 public:
  PrefixReader(const uint8_t* bytes, size_t length, ConnectionReader& inner)
      : bytes_(bytes), left_(length), inner_(inner) {}

  ReadStatus readExact(uint8_t* buffer, size_t length) override {
    const size_t have = std::min(length, left_);
    std::memcpy(buffer, bytes_, have);
    bytes_ += have;
    left_ -= have;
    return have == length ? ReadStatus::kOk : inner_.readExact(buffer + have, length - have);
  }

 private:
  const uint8_t* bytes_;
  size_t left_;
  ConnectionReader& inner_;
};

// Reads the client's side of one connection. Once the program is stopping, every read ends as a
// close: the shutdown that wakes a blocked read still lets the bytes already received be read,
// and the client's backlog (pointer records queued faster than they are carried out, a burst of
// keys, a power-off code) must not be carried out on the way out.
class SocketReader : public ConnectionReader {
 public:
  SocketReader(int socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {}

  ReadStatus readExact(uint8_t* buffer, size_t length) override {
    size_t have = 0;
    while (have < length) {
      if (stopping_) return ReadStatus::kClosed;
      long n = receiveOn(socket_, buffer + have, length - have);
      if (n < 0 && socketInterrupted(lastSocketError())) continue;
      if (n < 0) return ReadStatus::kFailed;
      if (n == 0) return ReadStatus::kClosed;
      have += static_cast<size_t>(n);
    }
    return stopping_ ? ReadStatus::kClosed : ReadStatus::kOk;
  }

 private:
  int socket_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

ControlServer::ControlServer(ServerState& state, ConnectionWriter& writer,
                             StreamPacketizer& packetizer, CommandDispatch& dispatch,
                             Dialog& dialog)
    : state_(state),
      writer_(writer),
      packetizer_(packetizer),
      dispatch_(dispatch),
      dialog_(dialog) {
  wakeFd_ = openWakeEvent();
}

ControlServer::~ControlServer() {
  if (wakeFd_ >= 0) closeWakeEvent(wakeFd_);
}

void ControlServer::requestStop() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    signalWakeEvent(wakeFd_);
  } else if (int listening = state_.listenSocket.load(); listening != kNoSocket) {
    // Without the wake-up descriptor, shutting the listener down is what wakes poll().
    shutdownSocket(listening);
  }
}

void ControlServer::failSetup(const char* format, int error) {
  char text[128];
  std::snprintf(text, sizeof(text), format, error);
  dialog_.messageBox(text, "Error");
}

int ControlServer::run() {
  const int listenSocket = openListener();
  if (listenSocket < 0) return 0;
  std::optional<Accepted> next;  // a trusted device that arrived while a new client waited
  while (!stopping_) {
    Accepted client;
    if (next) {
      client = *next;
      next.reset();
    } else {
      const Wait wait = awaitClient(listenSocket, client);
      if (wait == Wait::kFailed) return 1;
      if (wait == Wait::kStop) break;
      if (wait == Wait::kAgain) continue;
    }
    if (!greet(client)) break;
    next = serveClient(client.socket, client.peer, client.decision);
    afterConnection();
  }
  if (next) closeSocket(next->socket);
  closeSocket(listenSocket);
  state_.listenSocket = kNoSocket;
  return 0;
}

int ControlServer::openListener() {
  int listenSocket = openTcpSocket();
  if (listenSocket < 0) {
    failSetup("Allocating socket failed. Error: %d", lastSocketError());
    return -1;
  }
  state_.listenSocket = listenSocket;

  // Nagle off: 12-byte commands, 20-byte replies and 1044-byte frames go out at once.
  (void)setSocketOption(listenSocket, SocketOption::kNoDelay, 1);
  // On Linux SO_REUSEADDR lets the port be bound again while connections of an earlier run sit
  // in TIME_WAIT (as a plain bind does elsewhere); it does not let two listeners share the port,
  // so another program holding 17769 still makes the bind fail.
  (void)setSocketOption(listenSocket, SocketOption::kReuseAddress, 1);

  if (bindSocket(listenSocket, Ipv4Endpoint{0, hostToNetwork16(kControlPort)}) != 0) {
    int error = lastSocketError();
    closeSocket(listenSocket);
    state_.listenSocket = kNoSocket;
    failSetup("Binding socket failed. Error: %d", error);
    return -1;
  }
  return listenSocket;
}

ControlServer::Wait ControlServer::awaitClient(int listenSocket, Accepted& client) {
  state_.announcing = 1;
  state_.clientAddress = 0;
  if (listenOn(listenSocket, kBacklog) != 0) {
    int error = lastSocketError();
    closeSocket(listenSocket);
    state_.listenSocket = kNoSocket;
    failSetup("Listening to the client failed. Error: %d", error);
    return Wait::kFailed;
  }

  // Wait for a client or for the stop request, then accept.
  SocketWait waits[2] = {{listenSocket}, {wakeFd_}};
  int ready = waitReadable(waits, 2, -1);
  if (stopping_) return Wait::kStop;
  if (ready < 0) return Wait::kAgain;  // EINTR
  return acceptClient(listenSocket, client, true);
}

ControlServer::Wait ControlServer::acceptClient(int listenSocket, Accepted& client, bool mayAsk) {
  Ipv4Endpoint peer;
  int socket = tw::acceptClient(listenSocket, peer);
  if (socket < 0) {
    const int error = lastSocketError();
    // A connection reset while it waited in the queue, or a signal, is not a failure of the
    // server: listen on. The listening socket stays open after a failure.
    if (socketInterrupted(error) || connectionAborted(error) || socketWouldBlock(error))
      return Wait::kAgain;
    // Only a listening socket that is itself broken ends the thread.
    if (listenerBroken(error)) {
      failSetup("Accepting connection with client failed. Error: %d", error);
      return Wait::kFailed;
    }
    // Out of descriptors or memory (connections held open elsewhere in the process, or by
    // other programs), or a network error the connection brought with it: it passes. The
    // connection stays queued, so the wait would report it again at once; wait a little longer
    // each time, and listen on.
    return backOff(error);
  }
  acceptBackOff_ = std::chrono::milliseconds(0);

  client.socket = socket;
  client.peer = Peer{peer.address, macAddressOf(peer.address), std::nullopt};
  // A connection from this host itself (loopback, or one of its own addresses) is the user
  // that owns its socket: another user of the PC is not the PC.
  Ipv4Endpoint local;
  if (localEndpointOf(socket, local) &&
      ((networkToHost32(peer.address) >> 24) == 127 || peer.address == local.address)) {
    client.peer.uid = localPeerUid(peer.address, peer.port, local.address, local.port);
    // Whose it is cannot be told: never taken for the PC's own user.
    if (!client.peer.uid) client.peer.uid = kUnknownUser;
  }
  client.decision = Decision{Verdict::kServe, "", "no admission"};
  if (admission_ != nullptr)
    client.decision =
        admission_->admit(client.peer, [this, mayAsk] { return mayAsk && prompt_->available(); });
  if (client.decision.verdict == Verdict::kRefuse) {
    // Before the banner: a refused source learns nothing of what listens here.
    noteRefusal(client.peer, client.decision.reason);
    closeSocket(socket);
    return Wait::kAgain;
  }
  return Wait::kClient;
}

ControlServer::Wait ControlServer::backOff(int error) {
  if (acceptBackOff_.count() == 0) {
    debugPrintf("Accepting a client failed (error %d): trying again\n", error);
    acceptBackOff_ = kFirstBackOff;
  } else {
    acceptBackOff_ = std::min(acceptBackOff_ * 2, kLongestBackOff);
  }
  // The stop request still wakes the wait.
  SocketWait wake[1] = {{wakeFd_}};
  (void)waitReadable(wake, 1, static_cast<int>(acceptBackOff_.count()));
  return stopping_ ? Wait::kStop : Wait::kAgain;
}

bool ControlServer::greet(const Accepted& client) {
  (void)setSocketOption(client.socket, SocketOption::kNoDelay, 1);
  setDeadPeerLimits(client.socket);
  sleepMs(10);

  state_.clientConnected = 1;
  state_.clientAddress = client.peer.address;
  state_.announcing = 0;
  packetizer_.reset();
  // The socket is published together with the banner, so that a frame from a capture pass or a
  // watchdog tick that began before this client arrived can never reach it ahead of the banner.
  writer_.attach(client.socket, kBanner.data(), kBanner.size());
  // A stop requested before the socket was published found nothing to shut down: end here
  // rather than wait on a client that may never speak.
  if (stopping_) {
    writer_.close();
    state_.clientConnected = 0;
    return false;
  }
  return true;
}

void ControlServer::afterConnection() {
  setClientName("");
  dispatch_.connectionEnded();
  sleepMs(1);
}

std::string ControlServer::clientName() const {
  std::lock_guard<std::mutex> hold(nameLock_);
  return clientName_;
}

void ControlServer::setClientName(std::string name) {
  std::lock_guard<std::mutex> hold(nameLock_);
  clientName_ = std::move(name);
}

void ControlServer::noteRefusal(const Peer& peer, const std::string& reason) {
  // At most one line a second: a scan of the port must not fill the journal.
  auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalLine_ < std::chrono::seconds(1)) return;
  lastRefusalLine_ = now;
  debugPrintf("Connection from %s refused: %s\n", addressText(peer.address).c_str(),
              reason.c_str());
}

void ControlServer::endConnection() {
  writer_.close();
  state_.clientConnected = 0;
  state_.streamEnabled = 0;
}

std::optional<ControlServer::Accepted> ControlServer::serveClient(int socket, const Peer& peer,
                                                                  const Decision& decision) {
  SocketReader reader(socket, stopping_);
  const std::string address = addressText(peer.address);
  switch (decision.verdict) {
    case Verdict::kServe:
      setClientName(decision.name.empty() ? address : decision.name);
      serveConnection(reader, peer, admission_ != nullptr, false, decision.rights);
      return std::nullopt;
    case Verdict::kCannotAsk:
      // Another protocol is not told how to be trusted.
      if (const char* foreign = foreignProtocolOf(socket)) {
        debugPrintf("%s from %s on the client port: closed\n", foreign, address.c_str());
        endConnection();
        return std::nullopt;
      }
      std::fprintf(stderr,
                   "tidewhisper: a device at %s is not trusted and no one can be asked; allow it "
                   "with 'tidewhisper --trust %s', or run 'tidewhisper --pair' and connect it "
                   "again\n",
                   address.c_str(), address.c_str());
      endConnection();
      return std::nullopt;
    case Verdict::kAsk:
      break;
    case Verdict::kRefuse:
      endConnection();
      return std::nullopt;
  }
  HeldRecords held;
  std::optional<Accepted> trustedArrival;
  std::string shownName;
  std::optional<ConsentAnswer> answer = awaitConsent(socket, peer, held, trustedArrival, shownName);
  if (!answer) return trustedArrival;
  admission_->answered(peer, *answer, shownName);
  const bool listed = *answer == ConsentAnswer::kAllow || *answer == ConsentAnswer::kAllowListening;
  if (!listed && *answer != ConsentAnswer::kAllowOnce) {
    debugPrintf("Client %s not allowed: closed\n", address.c_str());
    endConnection();
    return std::nullopt;
  }
  debugPrintf("Client %s allowed%s (%zu records dropped while asking)\n", address.c_str(),
              *answer == ConsentAnswer::kAllowOnce        ? " once"
              : *answer == ConsentAnswer::kAllowListening ? " to listen only"
                                                          : "",
              held.dropped());
  const DeviceRights rights = Admission::rightsFor(*answer);
  dispatch_.limitTo(rights);
  setClientName(shownName.empty() ? address : shownName);
  HeldRecords::Continuation rest(held, reader);
  // The stream switch the client asked for while it waited, with its reply, before anything else.
  if (held.streamSwitch()) (void)dispatch_.dispatch(*held.streamSwitch(), rest);
  // A client allowed before its first record's type was in has it checked now.
  serveConnection(rest, peer, listed, held.firstBytes() == FirstBytes::kRecord, rights);
  return std::nullopt;
}

void ControlServer::serveConnection(ConnectionReader& connection, const Peer& peer, bool followList,
                                    bool firstRecordChecked, const DeviceRights& rights) {
  dispatch_.limitTo(rights);
  // The first bytes, up to the end of the first record's type, before anything is carried out:
  // a connection that cannot begin with a record speaks another protocol and is closed unread.
  std::array<uint8_t, kFirstBytesNeeded> first{};
  size_t firstLength = 0;
  if (!firstRecordChecked) {
    if (ReadStatus status = connection.readExact(first.data(), first.size());
        status != ReadStatus::kOk) {
      endConnection();
      debugOutput(status == ReadStatus::kClosed ? "Socket disconnected.....\n"
                                                : "Socket disconnected...\n");
      return;
    }
    if (checkFirstBytes(first.data(), first.size()) == FirstBytes::kForeign) {
      debugPrintf("%s from %s on the client port: closed\n",
                  foreignProtocolName(first.data(), first.size()),
                  addressText(peer.address).c_str());
      endConnection();
      return;
    }
    firstLength = first.size();
  }
  PrefixReader reader(first.data(), firstLength, connection);
  bool refused = false;
  // Rights changed in the list meanwhile (the Trusted devices window, --trust --allow) apply
  // from the next record on.
  DeviceRights now = rights;
  const RecordCheck check = [&](const uint8_t*) {
    if (followList && !admission_->stillTrusted(peer, &now)) {
      debugPrintf("Client %s is no longer trusted: disconnected\n",
                  addressText(peer.address).c_str());
      refused = true;
      return false;
    }
    if (followList) dispatch_.limitTo(now);
    return true;
  };
  for (;;) {
    ReadStatus status = serveNextRecord(reader, dispatch_, check);
    if (status == ReadStatus::kFailed) {
      if (!refused) debugOutput("Socket disconnected...\n");
      endConnection();
      return;
    }
    if (status == ReadStatus::kClosed) {
      endConnection();
      debugOutput("Socket disconnected.....\n");
      return;
    }
    sleepMs(1);
  }
}

}  // namespace tw
