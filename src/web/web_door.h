#pragma once

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/front_door.h"
#include "web/request_checks.h"
#include "web/web_audio_fanout.h"
#include "web/web_devices.h"
#include "web/web_input_lane.h"
#include "web/web_sign_in.h"

class QWebSocket;

namespace tw {

// The web front door: one HTTP port that serves the built-in page and a WebSocket at /ws, on the
// Qt event loop of the thread that makes it (the user-interface thread of either program). Every
// request is checked (source, Host, Origin, target); a WebSocket must sign in (pairing or device
// key) before anything it sends is carried out; control goes through the web input lane.
class WebDoor : public QObject, public FrontDoor {
 public:
  // How long a pairing key lasts when it is not tied to an open window.
  static constexpr std::time_t kPairingSeconds = 600;

  // Listens on every IPv4 address, or on `listenAddress` where one is given (tests).
  WebDoor(const DoorParts& parts, std::string folder, uint16_t port = kWebPort,
          std::string listenAddress = {});
  ~WebDoor() override;

  // Opens or closes the port. True when it is listening (or closed, for false).
  bool setOpen(bool open);
  bool isOpen() const { return http_.isListening(); }
  uint16_t port() const { return port_; }

  // http://<announced address>:<port>/
  std::string address() const;
  // The address with a fresh pairing key in its fragment, valid until `expires`; empty when no
  // key could be made.
  std::string pairingAddress(std::time_t expires);
  // The short code of the pairing key this door made, as shown ("ABCD-EFGH"); empty when there
  // is none.
  std::string pairingCode() const;
  // Ends the pairing key this door made (the pairing window closed).
  void endPairing();

  WebDeviceStore& store() { return store_; }
  // The input lane the door's devices share; for tests.
  WebInputLane& inputLane() { return lane_; }
  // Removes a device and closes its sockets. False when the list could not be changed: the
  // device stays, and its pages keep their key.
  bool forget(const std::string& id);
  // Called after a device has paired or signed in, or has been forgotten; for the window's list.
  std::function<void()> devicesChanged;
  // Called after a page has used up the pairing key this door made (pairingAddress()), so that
  // a fresh one can be shown.
  std::function<void()> pairingUsed;
  // Called once a pairing key this door made has had its short code refused for too many wrong
  // tries: the code pairs no more, but the key itself (its address, the QR code) still does.
  std::function<void()> pairingCodeSpent;

 private:
  struct Session;

  void acceptHttp();
  void inspect(QTcpSocket* socket);
  void answer(QTcpSocket* socket, int status, const char* reason, const QByteArray& type,
              const QByteArray& body);
  void acceptWebSocket();
  // This host's names and addresses; the last reading when the interfaces cannot be listed.
  const HostIdentity& hostIdentity();
  // Counts a new connection among those whose request head is not complete yet; false when
  // its address has too many of them (it is closed then). A full count closes the oldest.
  bool admitUnfinished(QTcpSocket* socket, uint32_t peer);
  void noteUnfinishedRefusal(uint32_t peer);
  // Closes the oldest socket waiting for its sign-in when `peer`'s share, or the pool, is full.
  void makeRoomToSignIn(uint32_t peer);
  void onMessage(Session* session, const QString& text);
  void signInMessage(Session* session, const QJsonObject& message);
  void controlMessage(Session* session, const QJsonObject& message);
  // The first step of a pairing by code (web_sign_in.h).
  void codeMessage(Session* session, const QJsonObject& message);
  // Tells the page why, and what it should do (`then`: "pair" again, "wait" and retry, "forget"
  // its device key, or type a "code" again, which has `triesLeft` if not negative), then closes
  // the socket.
  void refuse(Session* session, const std::string& why, const char* then, int triesLeft = -1);
  // A refusal by code: refuse(), and pairingCodeSpent once the code of our own key is spent.
  void refuseCode(Session* session, const WebSignIn::Result& refused);
  void endSession(Session* session);
  // The session's device leaves the input lane (once): its waiting input is dropped.
  void leaveLane(Session* session);
  // Where a signed-in device stands in the list now. The list is read again only when its file
  // has changed since the last read (or that read failed).
  enum class Standing { kListed, kGone, kUnknown };
  Standing standing(const std::string& deviceId);
  // What a listed device may do, as the list last read says; every right for one not found.
  DeviceRights rightsOf(const std::string& deviceId) const;
  // The programs and power actions the page may show, and the device's rights, as the page is
  // told them; tellRights tells a signed-in page its rights again when they have changed.
  QJsonArray offeredTo(const DeviceRights& rights);
  static QJsonArray rightsList(const DeviceRights& rights);
  void tellRights(Session* session, const DeviceRights& rights);
  // Whether the page's message `type` (with its system `code`) lies within `rights`; a message
  // outside them is dropped with a debug line.
  bool permitted(const Session* session, const DeviceRights& rights, const QString& type,
                 int code) const;
  // Shuts out the signed-in sessions whose device is no longer listed (forgotten in the window or
  // by another process), or all of them while the list cannot be read.
  void checkDevices();
  // Refuses a signed-in session whose device does not stand listed.
  void shutOut(Session* session, Standing standing);
  void setListening(Session* session, bool on);
  // Tells the page what came of a media or power code it sent (`outcome`: "done", "notOffered",
  // "running", "tooSoon", "failed", "refused", or "dropped" for one the PC did not take), so
  // that it can say so to the person holding it.
  void tellOutcome(Session* session, uint16_t code, const char* outcome);
  // The lane's report of a code carried out, on the door's thread.
  void systemOutcome(WebInputLane::Device device, uint16_t code, ActionOutcome outcome);
  // The rate of the capture's output now, and the "sound" message that tells a page its format.
  uint32_t captureRate() const;
  void tellFormat(Session* session);
  void sendSound();

  ServerState& state_;
  SystemActions& actions_;
  WebDeviceStore store_;
  WebSignIn signIn_;
  WebInputLane lane_;
  AttemptLimiter limiter_;
  uint16_t port_;
  std::string listenAddress_;
  QTcpServer http_;
  QWebSocketServer sockets_;
  struct Unfinished {
    QPointer<QTcpSocket> socket;
    uint32_t peer = 0;
  };
  std::vector<Unfinished> unfinished_;  // oldest first
  std::chrono::steady_clock::time_point lastUnfinishedLine_{};
  bool acceptFailing_ = false;  // the last accept failed
  HostIdentity identity_;
  std::vector<std::unique_ptr<Session>> sessions_;
  uint64_t sessionsMade_ = 0;
  WebAudioFanout fanout_;
  QTimer soundTimer_;
  QTimer checkTimer_;
  std::vector<WebDevice> devices_;  // as last read, while devicesStamp_ is the list's stamp
  int64_t devicesStamp_ = -1;
  bool devicesRead_ = false;
  uint32_t soundSequence_ = 0;
  uint32_t soundRate_ = 0;  // the rate the listening pages were last told
  std::vector<uint8_t> pcm_;
  std::string pairingKeyHex_;  // the key this door made, while it is valid
};

}  // namespace tw
