#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "access/admission.h"
#include "access/consent_prompt.h"
#include "access/device_naming.h"
#include "core/server_state.h"
#include "link/command_dispatch.h"
#include "link/connection_reader.h"
#include "link/connection_writer.h"
#include "link/held_records.h"
#include "platform/dialog.h"
#include "stream/stream_packetizer.h"

namespace tw {

// The program's TCP endpoint on port 17769: one client at a time, the banner first, then whole
// 12-byte records handed to the dispatch until the client goes away, then listening again.
// run() is the entry of a thread of its own.
class ControlServer {
 public:
  ControlServer(ServerState& state, ConnectionWriter& writer, StreamPacketizer& packetizer,
                CommandDispatch& dispatch, Dialog& dialog);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Returns only after a set-up failure (0 after socket creation or bind, 1 after listen or
  // accept) or after requestStop().
  int run();

  // Hands one complete record to the dispatch.
  ReadStatus dispatch(const ControlCommand& command, ConnectionReader& reader) {
    return dispatch_.dispatch(command, reader);
  }

  // Who may connect: each new connection is put to `admission` before its banner, and a new
  // client to `prompt` after it. Called before run(); without it every client is served (as an
  // in-process test rig wants).
  void guard(Admission& admission, ConsentPrompt& prompt) {
    admission_ = &admission;
    prompt_ = &prompt;
  }

  // New clients are named in their prompt by `naming` (without it, by their address). Called
  // before run().
  void nameDevicesWith(const DeviceNaming& naming) { naming_ = &naming; }

  // The client being served: its name on the trusted-client list (or, allowed from its prompt,
  // the name the prompt showed), else its address; empty while there is none. Any thread.
  std::string clientName() const;

  // Makes run() return at its next wait for a client. A connected client is ended by closing its
  // socket (ConnectionWriter::close), which the shutdown of the main window does. Any thread.
  void requestStop();

 private:
  // A client accepted, who it is and what admission said of it.
  struct Accepted {
    int socket = -1;
    Peer peer{};
    Decision decision{};
  };
  enum class Wait { kClient, kAgain, kStop, kFailed };

  // The steps of run(). The listening socket bound to the port, or -1 after a failure (shown).
  int openListener();
  // Listens and waits for the next client or the stop request; a refused source is closed here
  // and is kAgain. kFailed: a listen or accept failure (shown).
  Wait awaitClient(int listenSocket, Accepted& client);
  // Accepts the connection waiting on `listenSocket` and puts it to the admission (without a
  // prompt's availability asked when `mayAsk` is false). A refused source is closed here.
  Wait acceptClient(int listenSocket, Accepted& client, bool mayAsk);
  // After an accept that failed for want of descriptors or memory: waits (longer each time in a
  // row) and listens on. kStop when a stop came meanwhile.
  Wait backOff(int error);
  // Publishes the connection and sends the banner; false when a stop came first (then closed).
  bool greet(const Accepted& client);
  // What every ended connection leaves behind it.
  void afterConnection();
  // One connection after its banner, by the verdict on it.
  // Returns a trusted device that arrived while this client waited for its prompt's answer
  // (this one is closed then), to be served next.
  std::optional<Accepted> serveClient(int socket, const Peer& peer, const Decision& decision);
  // A new client until the prompt is answered: its records held, its first bytes checked.
  // Returns the answer, or none when the connection ended meanwhile (already closed then), or
  // when a trusted device arrived (in `trustedArrival`; the waiting client is closed). The
  // prompt is put once the device's name is in (or a moment has passed); `shownName` is the
  // name it showed.
  std::optional<ConsentAnswer> awaitConsent(int socket, const Peer& peer, HeldRecords& held,
                                            std::optional<Accepted>& trustedArrival,
                                            std::string& shownName);
  // A new client's first bytes, awaited a moment without taking them: the name of the protocol
  // they belong to when they cannot begin a record, else null.
  const char* foreignProtocolOf(int socket);
  // Serves records until the connection ends. Unless `firstRecordChecked`, its first bytes are
  // checked first: a connection that speaks another protocol is closed before anything is
  // carried out. Its records are kept to `rights`, and (with `followList`) to what its entry
  // allows as the list changes.
  void serveConnection(ConnectionReader& connection, const Peer& peer, bool followList,
                       bool firstRecordChecked, const DeviceRights& rights);
  void endConnection();
  void noteRefusal(const Peer& peer, const std::string& reason);
  void setClientName(std::string name);
  void failSetup(const char* format, int error);

  ServerState& state_;
  ConnectionWriter& writer_;
  StreamPacketizer& packetizer_;
  CommandDispatch& dispatch_;
  Dialog& dialog_;
  Admission* admission_ = nullptr;
  ConsentPrompt* prompt_ = nullptr;
  const DeviceNaming* naming_ = nullptr;
  mutable std::mutex nameLock_;
  std::string clientName_;
  std::chrono::steady_clock::time_point lastRefusalLine_{};
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;  // wake event that interrupts the wait for a client
  static constexpr std::chrono::milliseconds kFirstBackOff{10};
  static constexpr std::chrono::milliseconds kLongestBackOff{500};
  std::chrono::milliseconds acceptBackOff_{0};  // 0: the last accept succeeded
};

}  // namespace tw
