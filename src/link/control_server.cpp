#include "link/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "link/record_assembly.h"
#include "platform/debug_log.h"
#include "platform/neighbour_table.h"
#include "platform/socket_owner.h"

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
  int on = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof(int));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof(int));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof(int));
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof(unsigned));
}

// A new client's first bytes are awaited this long before the prompt goes up, so that a web
// page's request is closed without asking anyone.
constexpr auto kFirstBytesWait = std::chrono::milliseconds(300);

// The prompt's answer, handed from whichever thread gives it to the control server thread.
struct AnswerBox {
  std::atomic<int> answer{-1};
  int fd = -1;
  ~AnswerBox() {
    if (fd >= 0) ::close(fd);
  }
};

// A socket whose user cannot be read is taken for no user of this PC (the kernel's overflow
// id, "nobody").
constexpr uint32_t kUnknownUser = 65534;

// The login name of `uid`, or "user N" when it has none.
std::string userName(uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    return found->pw_name;
  return "user " + std::to_string(uid);
}

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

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
      ssize_t n = ::recv(socket_, buffer + have, length - have, 0);
      if (n < 0 && errno == EINTR) continue;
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
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ControlServer::~ControlServer() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ControlServer::requestStop() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
  } else if (int listening = state_.listenSocket.load(); listening != kNoSocket) {
    // Without the wake-up descriptor, shutting the listener down is what wakes poll().
    ::shutdown(listening, SHUT_RDWR);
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
  if (next) ::close(next->socket);
  ::close(listenSocket);
  state_.listenSocket = kNoSocket;
  return 0;
}

int ControlServer::openListener() {
  int listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listenSocket < 0) {
    failSetup("Allocating socket failed. Error: %d", errno);
    return -1;
  }
  state_.listenSocket = listenSocket;

  // Nagle off: 12-byte commands, 20-byte replies and 1044-byte frames go out at once.
  int on = 1;
  (void)::setsockopt(listenSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // On Linux SO_REUSEADDR lets the port be bound again while connections of an earlier run sit
  // in TIME_WAIT (as a plain bind does elsewhere); it does not let two listeners share the port,
  // so another program holding 17769 still makes the bind fail.
  (void)::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kControlPort);
  if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(listenSocket);
    state_.listenSocket = kNoSocket;
    failSetup("Binding socket failed. Error: %d", error);
    return -1;
  }
  return listenSocket;
}

ControlServer::Wait ControlServer::awaitClient(int listenSocket, Accepted& client) {
  state_.announcing = 1;
  state_.clientAddress = 0;
  if (::listen(listenSocket, kBacklog) != 0) {
    int error = errno;
    ::close(listenSocket);
    state_.listenSocket = kNoSocket;
    failSetup("Listening to the client failed. Error: %d", error);
    return Wait::kFailed;
  }

  // Wait for a client or for the stop request, then accept.
  pollfd waits[2] = {{listenSocket, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int ready = ::poll(waits, wakeFd_ >= 0 ? 2 : 1, -1);
  if (stopping_) return Wait::kStop;
  if (ready < 0) return Wait::kAgain;  // EINTR
  return acceptClient(listenSocket, client, true);
}

ControlServer::Wait ControlServer::acceptClient(int listenSocket, Accepted& client, bool mayAsk) {
  sockaddr_in peer{};
  socklen_t peerLength = sizeof(peer);
  int socket =
      ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (socket < 0) {
    const int error = errno;
    // A connection reset while it waited in the queue, or a signal, is not a failure of the
    // server: listen on. The listening socket stays open after a failure.
    if (error == EINTR || error == ECONNABORTED || error == EAGAIN) return Wait::kAgain;
    // Only a listening socket that is itself broken ends the thread.
    if (error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT) {
      failSetup("Accepting connection with client failed. Error: %d", error);
      return Wait::kFailed;
    }
    // Out of descriptors or memory (connections held open elsewhere in the process, or by
    // other programs), or a network error the connection brought with it: it passes. The
    // connection stays queued, so poll() would report it again at once; wait a little longer
    // each time, and listen on.
    return backOff(error);
  }
  acceptBackOff_ = std::chrono::milliseconds(0);

  client.socket = socket;
  client.peer = Peer{peer.sin_addr.s_addr, macAddressOf(peer.sin_addr.s_addr), std::nullopt};
  // A connection from this host itself (loopback, or one of its own addresses) is the user
  // that owns its socket: another user of the PC is not the PC.
  sockaddr_in local{};
  socklen_t localLength = sizeof(local);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      ((ntohl(peer.sin_addr.s_addr) >> 24) == 127 ||
       peer.sin_addr.s_addr == local.sin_addr.s_addr)) {
    client.peer.uid =
        localPeerUid(peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port);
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
    ::close(socket);
    return Wait::kAgain;
  }
  return Wait::kClient;
}

ControlServer::Wait ControlServer::backOff(int error) {
  if (acceptBackOff_.count() == 0) {
    debugPrintf("Accepting a client failed (%s): trying again\n", std::strerror(error));
    acceptBackOff_ = kFirstBackOff;
  } else {
    acceptBackOff_ = std::min(acceptBackOff_ * 2, kLongestBackOff);
  }
  // The stop request still wakes the wait.
  pollfd wake{wakeFd_, POLLIN, 0};
  (void)::poll(&wake, wakeFd_ >= 0 ? 1 : 0, static_cast<int>(acceptBackOff_.count()));
  return stopping_ ? Wait::kStop : Wait::kAgain;
}

bool ControlServer::greet(const Accepted& client) {
  int on = 1;
  (void)::setsockopt(client.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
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
      serveConnection(reader, peer, admission_ != nullptr, false);
      return std::nullopt;
    case Verdict::kCannotAsk:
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
  std::optional<ConsentAnswer> answer = awaitConsent(socket, peer, held, trustedArrival);
  if (!answer) return trustedArrival;
  admission_->answered(peer, *answer);
  if (*answer != ConsentAnswer::kAllow && *answer != ConsentAnswer::kAllowOnce) {
    debugPrintf("Client %s not allowed: closed\n", address.c_str());
    endConnection();
    return std::nullopt;
  }
  debugPrintf("Client %s allowed%s (%zu records dropped while asking)\n", address.c_str(),
              *answer == ConsentAnswer::kAllowOnce ? " once" : "", held.dropped());
  setClientName(address);
  HeldRecords::Continuation rest(held, reader);
  // The stream switch the client asked for while it waited, with its reply, before anything else.
  if (held.streamSwitch()) (void)dispatch_.dispatch(*held.streamSwitch(), rest);
  serveConnection(rest, peer, *answer == ConsentAnswer::kAllow, true);
  return std::nullopt;
}

std::optional<ConsentAnswer> ControlServer::awaitConsent(int socket, const Peer& peer,
                                                         HeldRecords& held,
                                                         std::optional<Accepted>& trustedArrival) {
  using Clock = std::chrono::steady_clock;
  const std::string address = addressText(peer.address);
  auto box = std::make_shared<AnswerBox>();
  box->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const Clock::time_point arrived = Clock::now();
  Clock::time_point deadline = arrived + kFirstBytesWait;
  bool asked = false;
  auto ask = [&] {
    asked = true;
    deadline = Clock::now() + Admission::kPromptTimeout;
    debugPrintf("New client %s: asking whether it may connect\n", address.c_str());
    prompt_->ask({address, peer.mac, peer.otherUser() ? userName(*peer.uid) : ""},
                 [box](ConsentAnswer given) {
                   box->answer = static_cast<int>(given);
                   uint64_t one = 1;
                   if (box->fd >= 0) (void)!::write(box->fd, &one, sizeof(one));
                 });
  };
  auto giveUp = [&] {
    if (asked) prompt_->withdraw();
    endConnection();
  };
  for (;;) {
    if (int given = box->answer.load(); given >= 0) return static_cast<ConsentAnswer>(given);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!asked) {
        ask();
        continue;
      }
      prompt_->withdraw();
      debugPrintf("No answer for client %s\n", address.c_str());
      return ConsentAnswer::kNoAnswer;
    }
    // The listening socket too: a new client that is not trusted must never keep a trusted
    // device out, so whoever arrives meanwhile is put to the admission at once.
    const int listening = state_.listenSocket.load();
    pollfd waits[4] = {
        {socket, POLLIN, 0}, {box->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {listening, POLLIN, 0}};
    int ready = ::poll(waits, 4, static_cast<int>(left.count()) + 1);
    if (stopping_) {
      giveUp();
      return std::nullopt;
    }
    if (ready > 0 && (waits[3].revents & POLLIN) != 0) {
      Accepted arrival;
      // No second prompt: only a trusted device (or one paired now) is served.
      if (acceptClient(listening, arrival, false) == Wait::kClient) {
        if (arrival.decision.verdict == Verdict::kServe) {
          debugPrintf("Trusted client %s arrived while %s waited for its answer: %s closed\n",
                      addressText(arrival.peer.address).c_str(), address.c_str(), address.c_str());
          admission_->leftUnanswered(peer);
          giveUp();
          trustedArrival = arrival;
          return std::nullopt;
        }
        ::close(arrival.socket);
      }
      continue;
    }
    if (ready <= 0 || (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    uint8_t bytes[4096];
    ssize_t n = ::recv(socket, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // Its prompt goes with it, and coming back at once raises no new one.
      debugPrintf("Client %s left before it was allowed\n", address.c_str());
      admission_->leftUnanswered(peer);
      giveUp();
      return std::nullopt;
    }
    held.feed(bytes, static_cast<size_t>(n));
    if (held.http() == HttpCheck::kHttp) {
      debugPrintf("HTTP request from %s on the client port: closed\n", address.c_str());
      giveUp();
      return std::nullopt;
    }
    // The first record is whole and is none: ask at once.
    if (!asked && held.http() == HttpCheck::kNotHttp) ask();
  }
}

void ControlServer::serveConnection(ConnectionReader& reader, const Peer& peer, bool followList,
                                    bool firstRecordChecked) {
  bool first = !firstRecordChecked;
  bool refused = false;
  const RecordCheck check = [&](const uint8_t* record) {
    if (first) {
      first = false;
      if (checkHttpRequestLine(record, kCommandSize) == HttpCheck::kHttp) {
        debugPrintf("HTTP request from %s on the client port: closed\n",
                    addressText(peer.address).c_str());
        refused = true;
        return false;
      }
    }
    if (followList && !admission_->stillTrusted(peer)) {
      debugPrintf("Client %s is no longer trusted: disconnected\n",
                  addressText(peer.address).c_str());
      refused = true;
      return false;
    }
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
