// The web door's sound: who listens, the format each page is told, and the capture's output
// handed to every listening page through a bounded queue of its own.

#include <QByteArray>
#include <QJsonObject>
#include <vector>

#include "platform/debug_log.h"
#include "web/web_door.h"
#include "web/web_door_session.h"

namespace tw {
namespace {

// A listener's socket is given more only while less than 50 ms waits in it. The capture's output
// is gathered every 5 ms.
constexpr size_t kSocketBacklogMs = 50;
constexpr int kSoundTickMs = 5;

}  // namespace

using door::bytesFor;
using door::kListenerQueueMs;
using door::kLoopbackRate;
using door::sendJson;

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
  sendJson(session->socket, format);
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

}  // namespace tw
