#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/server_state.h"
#include "platform/sockets.h"

namespace tw {

inline constexpr size_t kNotifyTextSize = 256;  // the NOTIFY text with its terminator

// "a.b.c.d:port" for `address` (network byte order), octets from the lowest-addressed byte up,
// without leading zeros: 13 to 21 characters. `out` gets the text and its terminator; returns
// the text's length.
size_t formatLocation(uint32_t address, uint16_t port, std::array<char, 22>& out);

// Builds the NOTIFY datagram for `hostName` and `location`. False, with `out` left empty, when
// it would not fit in kNotifyTextSize bytes with its terminator; the text is never cut.
bool buildNotifyText(const char* hostName, const char* location,
                     std::array<char, kNotifyTextSize>& out, size_t& length);

// The SSDP group and port the announcements go to: 239.255.255.250:1900.
Ipv4Endpoint ssdpGroup();

// Announces the server on the local network while no client is connected: one NOTIFY datagram
// per tick of the user-interface thread's 500 ms timer, from the chosen local address. The
// control server turns the announcements off and on through `announcing`. Every call runs on
// the user-interface thread.
class PresenceAnnouncer {
 public:
  explicit PresenceAnnouncer(ServerState& state, Ipv4Endpoint destination = ssdpGroup());
  ~PresenceAnnouncer();
  PresenceAnnouncer(const PresenceAnnouncer&) = delete;
  PresenceAnnouncer& operator=(const PresenceAnnouncer&) = delete;

  // Builds the text for `hostName` and `localAddress`, sets `announcing` and opens the socket.
  // False when the text or the socket cannot be made; then nothing is ever sent.
  bool start();

  // One timer tick: sends the text once if `announcing` is set. A failed send is not reported;
  // the next tick tries again.
  void onTimer();

  // The announced address changed to `address` (network byte order): the text is built again
  // for it and the datagrams leave from it, on a new socket. 0 means that no address qualifies:
  // nothing is sent until an address is given again; `announcing` is left to the control
  // server. False when the text or the socket for the address cannot be made (nothing is sent
  // then either); the caller tries again later. Only after a successful start().
  bool follow(uint32_t address);

  const char* notifyText() const { return notifyText_.data(); }
  size_t notifyLength() const { return notifyLength_; }

 private:
  bool buildText(uint32_t address);
  int openSocket(uint32_t address);

  ServerState& state_;
  Ipv4Endpoint ssdpDestination_;
  std::array<char, kNotifyTextSize> notifyText_{};
  size_t notifyLength_ = 0;
  int ssdpSocket_ = -1;
  bool paused_ = false;  // no address of ours qualifies at the moment
};

}  // namespace tw
