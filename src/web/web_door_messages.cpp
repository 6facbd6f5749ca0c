// The web door's side of the conversation: the sign-in, the page's messages once signed in, and
// the device list that decides whether a signed-in page may stay.

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "access/address_range.h"
#include "platform/crypto.h"
#include "platform/debug_log.h"
#include "web/web_door.h"
#include "web/web_door_session.h"
#include "wire/wire_records.h"

namespace tw {

using door::kCloseRefused;
using door::kMaxMessageBytes;
using door::sendJson;

void WebDoor::onMessage(Session* session, const QString& text) {
  if (session->ended || session->refused || text.size() > kMaxMessageBytes) return;
  // Text that is not JSON, or not an object, gives an empty object. Its type is then an empty
  // string that matches no known message, so it is ignored.
  const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
  if (session->signedIn)
    controlMessage(session, message);
  else
    signInMessage(session, message);
}

void WebDoor::refuse(Session* session, const std::string& why, const char* then, int triesLeft) {
  debugPrintf("Web door: %s from %s refused: %s\n", session->signedIn ? "device" : "sign-in",
              addressText(session->peer).c_str(), why.c_str());
  QJsonObject refused{{"t", "refused"}, {"why", QString::fromStdString(why)}, {"then", then}};
  if (triesLeft >= 0) refused.insert("left", triesLeft);
  sendJson(session->socket, refused);
  session->refused = true;
  // Nothing it has waiting in the lane is carried out after this (a text still typing, a
  // shutdown), but for its releases.
  leaveLane(session);
  session->socket->close(kCloseRefused, QString::fromStdString(why));
}

void WebDoor::refuseCode(Session* session, const WebSignIn::Result& refused) {
  refuse(session, refused.reason, "code", refused.codeTriesLeft);
  if (!refused.codeSpent || pairingKeyHex_.empty()) return;
  // The code counted is the current key's; another process (`--web-pair`) may have replaced ours.
  const auto current = store_.pairingKey();
  if (current && toHex(current->key) == pairingKeyHex_ && pairingCodeSpent) pairingCodeSpent();
}

void WebDoor::leaveLane(Session* session) {
  if (!session->signedIn || session->leftLane) return;
  session->leftLane = true;
  lane_.deviceLeft(session->number);
}

void WebDoor::codeMessage(Session* session, const QJsonObject& message) {
  // One exchange per challenge. Not counted per address: the door counts every exchange over a
  // code, from wherever it comes (web_sign_in.h), and that count is the stricter.
  if (session->nonce.empty() || session->codeKey) return;
  const std::string nonce = session->nonce;
  session->nonce.clear();
  WebSignIn::CodeStep step =
      signIn_.beginCode(nonce, message.value("a").toString().toStdString(), std::time(nullptr));
  if (!step.ok) {
    refuseCode(session, step.refused);
    return;
  }
  session->codeNonce = nonce;
  session->codeKey = step.key;
  QJsonObject half{{"t", "code"}, {"b", QString::fromStdString(step.doorHalf)}};
  sendJson(session->socket, half);
}

void WebDoor::signInMessage(Session* session, const QJsonObject& message) {
  const QString type = message.value("t").toString();
  if (type == "code") {
    codeMessage(session, message);
    return;
  }
  if (type != "pair" && type != "signin") return;
  const std::time_t now = std::time(nullptr);
  const std::string mac = message.value("mac").toString().toStdString();
  const std::string asked = message.value("name").toString().left(80).toStdString();
  WebSignIn::Result result;
  if (session->codeKey) {
    // The exchange's second step: it proves the code, or is a wrong try (counted already).
    const Sha256Digest key = *session->codeKey;
    session->codeKey.reset();
    if (type != "pair") {
      refuse(session, "not a pairing", "code");
      return;
    }
    result = signIn_.pairByCode(session->codeNonce, key, mac, asked, now);
    if (result.outcome == WebSignIn::Outcome::kRefused) {
      refuseCode(session, result);
      return;
    }
  } else {
    // One challenge, one answer.
    const std::string nonce = session->nonce;
    session->nonce.clear();
    if (!limiter_.allow(session->peer, AttemptLimiter::Clock::now())) {
      refuse(session, "too many attempts", "wait");
      return;
    }
    result = type == "pair"
                 ? signIn_.pair(nonce, mac, asked, now)
                 : signIn_.signIn(nonce, message.value("id").toString().toStdString(), mac, now);
  }
  if (result.outcome == WebSignIn::Outcome::kRefused) {
    // A list that cannot be read says nothing of the device: the page keeps its key and retries.
    const char* then = result.unknownDevice ? "forget" : result.listUnreadable ? "wait" : "pair";
    refuse(session, result.reason, then);
    return;
  }
  session->signedIn = true;
  session->deviceId = result.deviceId;
  // The name the person at the PC knows it by, for what the lane tells them of it (the shutdown
  // notice names the device that asked).
  std::string name;
  if (std::optional<std::vector<WebDevice>> devices = store_.readDevices()) {
    for (const WebDevice& device : *devices)
      if (device.id == result.deviceId) name = device.name;
  }
  lane_.deviceNamed(session->number,
                    name.empty() ? "a browser at " + addressText(session->peer) : name);
  session->deadline.stop();
  debugPrintf("Web door: device %s %s from %s\n", result.deviceId.c_str(),
              result.outcome == WebSignIn::Outcome::kPaired ? "paired" : "signed in",
              addressText(session->peer).c_str());
  (void)standing(result.deviceId);
  const DeviceRights rights = rightsOf(result.deviceId);
  session->toldRights = rights.granted;
  QJsonObject ready{{"t", "ready"},
                    {"id", QString::fromStdString(result.deviceId)},
                    {"paired", result.outcome == WebSignIn::Outcome::kPaired},
                    {"host", QString::fromUtf8(state_.hostName.data())},
                    {"offers", offeredTo(rights)},
                    {"rights", rightsList(rights)}};
  sendJson(session->socket, ready);
  if (devicesChanged) devicesChanged();
  // The key is used up: the window or the terminal shows a fresh one.
  if (result.outcome == WebSignIn::Outcome::kPaired && !pairingKeyHex_.empty()) {
    pairingKeyHex_.clear();
    if (pairingUsed) pairingUsed();
  }
}

void WebDoor::controlMessage(Session* session, const QJsonObject& message) {
  // A device forgotten meanwhile (in another process) is shut out at its next message, if the
  // periodic check has not done so yet.
  if (const Standing now = standing(session->deviceId); now != Standing::kListed) {
    shutOut(session, now);
    return;
  }
  const QString type = message.value("t").toString();
  if (!permitted(session, rightsOf(session->deviceId), type, message.value("code").toInt())) return;
  if (type == "ping") {
    // The page's question whether we are still here, on a connection that may be silent.
    session->socket->sendTextMessage(QStringLiteral(R"({"t":"pong"})"));
  } else if (type == "move") {
    lane_.move(session->number, message.value("dx").toInt(), message.value("dy").toInt());
  } else if (type == "button") {
    lane_.button(session->number, static_cast<uint8_t>(message.value("b").toInt()),
                 message.value("down").toBool());
  } else if (type == "wheel") {
    lane_.wheel(session->number, message.value("n").toInt());
  } else if (type == "key") {
    const QJsonArray mods = message.value("mods").toArray();
    std::vector<std::string> names;
    for (const auto& m : mods) names.push_back(m.toString().toStdString());
    std::vector<std::string_view> views(names.begin(), names.end());
    lane_.key(session->number, message.value("k").toString().toStdString(), views);
  } else if (type == "text") {
    const QString text =
        message.value("s").toString().left(static_cast<qsizetype>(WebInputLane::kMaxTextUnits));
    lane_.text(session->number, std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                    static_cast<size_t>(text.size())));
  } else if (type == "listen") {
    setListening(session, message.value("on").toBool());
  } else if (type == "system") {
    const auto code = static_cast<uint16_t>(message.value("code").toInt());
    if (!lane_.system(session->number, code)) tellOutcome(session, code, "dropped");
  }
}

void WebDoor::tellOutcome(Session* session, uint16_t code, const char* outcome) {
  const char* action = code == kLaunchMediaPlayer   ? "mediaPlayer"
                       : code == kLaunchMediaCenter ? "mediaCenter"
                       : code == kShutDown          ? "shutDown"
                       : code == kSuspend           ? "suspend"
                       : code == kHibernate         ? "hibernate"
                                                    : nullptr;
  if (action == nullptr || session->ended || session->refused) return;
  QJsonObject told{{"t", "outcome"}, {"action", action}, {"outcome", outcome}};
  sendJson(session->socket, told);
}

void WebDoor::systemOutcome(WebInputLane::Device device, uint16_t code, ActionOutcome outcome) {
  const auto session = std::find_if(sessions_.begin(), sessions_.end(),
                                    [&](const auto& s) { return s->number == device; });
  if (session == sessions_.end()) return;
  const char* word = "done";
  switch (outcome) {
    case ActionOutcome::kDone:
      break;
    case ActionOutcome::kNotOffered:
      word = "notOffered";
      break;
    case ActionOutcome::kAlreadyRunning:
      word = "running";
      break;
    case ActionOutcome::kTooSoon:
      word = "tooSoon";
      break;
    case ActionOutcome::kFailed:
      word = "failed";
      break;
    case ActionOutcome::kRefused:
      word = "refused";
      break;
  }
  tellOutcome(session->get(), code, word);
}

WebDoor::Standing WebDoor::standing(const std::string& deviceId) {
  // The stamp is taken before the read: a change in between is read again next time.
  const int64_t stamp = store_.listStamp();
  // If the stamp goes from 5 to 6, the list is read once and 6 is kept; calls up to the next
  // rewrite then use devices_. After a failed read devicesRead_ is false, so the next call tries
  // again even if the stamp has not moved.
  if (!devicesRead_ || stamp != devicesStamp_) {
    std::optional<std::vector<WebDevice>> devices = store_.readDevices();
    devicesRead_ = devices.has_value();
    if (!devicesRead_) return Standing::kUnknown;
    devices_ = std::move(*devices);
    // Kept only after a successful read. If the file was rewritten after the stamp was taken, the
    // older stamp is stored, differs at the next call and causes one more read.
    devicesStamp_ = stamp;
  }
  const bool listed = std::any_of(devices_.begin(), devices_.end(),
                                  [&](const WebDevice& d) { return d.id == deviceId; });
  return listed ? Standing::kListed : Standing::kGone;
}

DeviceRights WebDoor::rightsOf(const std::string& deviceId) const {
  for (const WebDevice& device : devices_)
    if (device.id == deviceId) return device.rights;
  return {};
}

bool WebDoor::permitted(const Session* session, const DeviceRights& rights, const QString& type,
                        int code) const {
  std::optional<DeviceRights::Right> needed;
  if (type == "move" || type == "button" || type == "wheel" || type == "key" || type == "text") {
    needed = DeviceRights::kInput;
  } else if (type == "listen") {
    // Stopping is always allowed.
    if (rights.has(DeviceRights::kListen)) return true;
    needed = DeviceRights::kListen;
  } else if (type == "system") {
    if (code == kLaunchMediaPlayer || code == kLaunchMediaCenter)
      needed = DeviceRights::kMedia;
    else if (code == kShutDown || code == kSuspend || code == kHibernate)
      needed = DeviceRights::kPower;
  }
  if (!needed || rights.has(*needed)) return true;
  // One format for every such line: a page that sends them by the thousand is folded.
  debugPeerPrintf("Web door: message from device %s dropped: outside its rights (%s)\n",
                  session->deviceId.c_str(), rightName(*needed));
  return false;
}

// Must not be called with kListed, which would fall into the second branch. "forget" makes the
// page drop its key, so it is used only when a readable list lacks the device.
void WebDoor::shutOut(Session* session, Standing standing) {
  if (standing == Standing::kGone)
    refuse(session, "forgotten", "forget");
  else
    refuse(session, "the device list cannot be read", "wait");
}

QJsonArray WebDoor::offeredTo(const DeviceRights& rights) {
  // What the page shows beyond the keys: the programs and power actions this PC offers, by the
  // names the page gives its buttons, those outside the device's rights left out.
  const SystemActions::Offers offers = actions_.offers();
  const bool media = rights.has(DeviceRights::kMedia);
  const bool power = rights.has(DeviceRights::kPower);
  QJsonArray offered;
  for (const auto& [offer, on] : {std::pair{"mediaPlayer", media && offers.mediaPlayer},
                                  std::pair{"mediaCenter", media && offers.mediaCenter},
                                  std::pair{"shutDown", power && offers.shutDown},
                                  std::pair{"suspend", power && offers.suspend},
                                  std::pair{"hibernate", power && offers.hibernate}}) {
    if (on) offered.append(QString::fromLatin1(offer));
  }
  return offered;
}

QJsonArray WebDoor::rightsList(const DeviceRights& rights) {
  // By their words in the list, so that the page disables the controls the device may not use.
  QJsonArray words;
  for (const DeviceRights::Right right : kEveryRight)
    if (rights.has(right)) words.append(QString::fromLatin1(rightName(right)));
  return words;
}

void WebDoor::tellRights(Session* session, const DeviceRights& rights) {
  if (rights.granted == session->toldRights) return;
  session->toldRights = rights.granted;
  // Its right to listen was taken away: its sound stops with it.
  if (session->listening && !rights.has(DeviceRights::kListen)) setListening(session, false);
  QJsonObject told{{"t", "rights"}, {"offers", offeredTo(rights)}, {"rights", rightsList(rights)}};
  sendJson(session->socket, told);
}

void WebDoor::checkDevices() {
  std::vector<std::pair<Session*, Standing>> out;
  for (auto& session : sessions_) {
    if (!session->signedIn || session->ended || session->refused) continue;
    if (const Standing now = standing(session->deviceId); now != Standing::kListed)
      out.emplace_back(session.get(), now);
    else
      tellRights(session.get(), rightsOf(session->deviceId));
  }
  for (const auto& [session, now] : out) shutOut(session, now);
}

}  // namespace tw
