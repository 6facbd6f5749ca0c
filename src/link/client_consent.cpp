// A new client until the person at the PC has answered for it: its first bytes checked for
// another protocol, its records held, the listening socket watched for a trusted device meanwhile.
// Runs on the control server thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "link/control_server.h"
#include "link/record_assembly.h"
#include "platform/debug_log.h"
#include "platform/sockets.h"
#include "platform/users.h"

namespace tw {
namespace {

// A new client's first bytes are awaited this long before the prompt goes up, so that a
// connection of another protocol (a web page's request, a scanner) is closed without asking.
constexpr auto kFirstBytesWait = std::chrono::milliseconds(300);

// The prompt's answer, handed from whichever thread gives it to the control server thread.
struct AnswerBox {
  std::atomic<int> answer{-1};
  int fd = -1;
  ~AnswerBox() {
    if (fd >= 0) closeWakeEvent(fd);
  }
};

}  // namespace

const char* ControlServer::foreignProtocolOf(int socket) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kFirstBytesWait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stopping_) return nullptr;
    SocketWait waits[2] = {{socket}, {wakeFd_}};
    if (waitReadable(waits, 2, static_cast<int>(left)) <= 0) continue;
    if (!waits[0].ready) continue;
    uint8_t bytes[kCommandSize];
    const long n = peekNow(socket, bytes, sizeof(bytes));
    if (n < 0) {
      const int error = lastSocketError();
      if (socketInterrupted(error) || socketWouldBlock(error)) continue;
    }
    if (n <= 0) return nullptr;
    switch (checkFirstBytes(bytes, static_cast<size_t>(n))) {
      case FirstBytes::kForeign:
        return foreignProtocolName(bytes, static_cast<size_t>(n));
      case FirstBytes::kRecord:
        return nullptr;
      case FirstBytes::kNeedMore:
        // The bytes stay readable while more are awaited: poll would not wait for them.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
    }
  }
}

std::optional<ConsentAnswer> ControlServer::awaitConsent(int socket, const Peer& peer,
                                                         HeldRecords& held,
                                                         std::optional<Accepted>& trustedArrival,
                                                         std::string& shownName) {
  using Clock = std::chrono::steady_clock;
  const std::string address = addressText(peer.address);
  auto box = std::make_shared<AnswerBox>();
  box->fd = openWakeEvent();
  const Clock::time_point arrived = Clock::now();
  Clock::time_point deadline = arrived + kFirstBytesWait;
  // A device's name is looked up once its question is due (a connection of another protocol
  // costs no lookup); the prompt waits for it a moment at most. Another user of this PC is
  // named by the user's name.
  std::shared_ptr<DeviceNaming::Lookup> naming;
  Clock::time_point namedBy{};
  bool asked = false;
  bool askWhenNamed = false;  // the question is due, its name still awaited
  auto ask = [&] {
    asked = true;
    deadline = Clock::now() + Admission::kPromptTimeout;
    debugPrintf("New client %s: asking whether it may connect\n", address.c_str());
    ConsentRequest request{address, peer.mac, peer.otherUser() ? userName(*peer.uid) : "", ""};
    if (naming) request.name = naming->name();
    shownName = request.user.empty() ? request.name : request.user;
    prompt_->ask(request, [box](ConsentAnswer given) {
      box->answer = static_cast<int>(given);
      if (box->fd >= 0) signalWakeEvent(box->fd);
    });
  };
  auto askNow = [&] {
    if (naming_ == nullptr || peer.uid) return ask();
    naming = naming_->start(peer.address, peer.mac);
    namedBy = Clock::now() + DeviceNaming::kHostNameBound + kFirstBytesWait;
    askWhenNamed = true;
  };
  auto giveUp = [&] {
    if (asked) prompt_->withdraw();
    endConnection();
  };
  for (;;) {
    if (int given = box->answer.load(); given >= 0) return static_cast<ConsentAnswer>(given);
    if (askWhenNamed && !asked && (naming->done() || Clock::now() >= namedBy)) ask();
    const bool awaitingName = askWhenNamed && !asked;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        (awaitingName ? namedBy : deadline) - Clock::now());
    if (left.count() <= 0) {
      if (!asked) {
        if (!askWhenNamed) askNow();
        continue;
      }
      prompt_->withdraw();
      debugPrintf("No answer for client %s\n", address.c_str());
      return ConsentAnswer::kNoAnswer;
    }
    // The listening socket too: a new client that is not trusted must never keep a trusted
    // device out, so whoever arrives meanwhile is put to the admission at once.
    const int listening = state_.listenSocket.load();
    SocketWait waits[5] = {
        {socket}, {box->fd}, {wakeFd_}, {listening}, {awaitingName ? naming->wakeHandle() : -1}};
    int ready = waitReadable(waits, 5, static_cast<int>(left.count()) + 1);
    if (stopping_) {
      giveUp();
      return std::nullopt;
    }
    if (ready > 0 && waits[3].ready) {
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
        closeSocket(arrival.socket);
      }
      continue;
    }
    if (ready <= 0 || !waits[0].ready) continue;
    uint8_t bytes[4096];
    long n = receiveNow(socket, bytes, sizeof(bytes));
    if (n < 0 && (socketInterrupted(lastSocketError()) || socketWouldBlock(lastSocketError())))
      continue;
    if (n <= 0) {
      // Its prompt goes with it, and coming back at once raises no new one.
      debugPrintf("Client %s left before it was allowed\n", address.c_str());
      admission_->leftUnanswered(peer);
      giveUp();
      return std::nullopt;
    }
    held.feed(bytes, static_cast<size_t>(n));
    if (held.firstBytes() == FirstBytes::kForeign) {
      // Another protocol (a page's fetch over TLS, a scanner): no one is asked about it.
      debugPrintf("%s from %s on the client port: closed\n", held.foreignProtocol(),
                  address.c_str());
      giveUp();
      return std::nullopt;
    }
    // The first record's type is in and is one: ask at once.
    if (!asked && !askWhenNamed && held.firstBytes() == FirstBytes::kRecord) askNow();
  }
}

}  // namespace tw
