#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

inline constexpr uint16_t kWebPort = 17770;

// One IPv4 interface address of this host with its prefix length (network byte order).
struct InterfaceAddress {
  uint32_t address = 0;
  int prefix = 32;
};

// The names and addresses under which this host may be asked for the page. A request whose Host
// header names anything else is refused: a page that rebinds its own domain to our address still
// sends its own name there.
struct HostIdentity {
  std::vector<std::string> names;  // lower case: "localhost", the host name, its ".local" form
  std::vector<InterfaceAddress> interfaces;
  uint16_t port = kWebPort;

  // Read from the system: the host name and every IPv4 interface address, loopback included.
  static HostIdentity ofThisHost(uint16_t port = kWebPort);
};

// The Host header names this host: one of its names or IPv4 addresses (dotted, or the IPv6
// loopback in brackets), with no port or this door's port.
bool hostHeaderAllowed(std::string_view host, const HostIdentity& identity);

// A WebSocket's Origin is our own: "http://" followed by exactly the Host the request was sent to.
bool originAllowed(std::string_view origin, std::string_view host);

// Where a web device may connect from, the rule the handheld's port follows by default: loopback,
// or an address inside the prefix of one of this host's IPv4 interfaces (its own LAN).
bool sourceAllowed(uint32_t peer, const HostIdentity& identity);

// The request target is one of the built-in page's files (or "/" or "/ws"); the name of the file
// to serve comes back in `file`, empty for the WebSocket. A query is ignored; anything with "..",
// a second slash, a backslash or a name outside the page is refused.
bool pageTarget(std::string_view target, std::string& file);
// How many files the page has.
size_t pageFileCount();

// Sign-in attempts per source address: at most kAttempts in any kWindow; attempts beyond that are
// refused and not counted. The clock is passed in, so tests need no sleeps.
class AttemptLimiter {
 public:
  static constexpr int kAttempts = 5;
  static constexpr std::chrono::seconds kWindow{60};
  using Clock = std::chrono::steady_clock;

  // True when this attempt may go ahead (and it is counted).
  bool allow(uint32_t address, Clock::time_point now);

 private:
  std::map<uint32_t, std::vector<Clock::time_point>> attempts_;
};

}  // namespace tw
