/*
 * Decides whether a web request may go ahead, judging its Host, Origin, source address, target and
 * recent attempts. HostIdentity::ofThisHost takes a snapshot of names and interfaces that
 * hostHeaderAllowed and sourceAllowed compare against, so a later address change shows only in a
 * new snapshot. originAllowed merely compares two request headers, so its answer means something
 * only for a Host that has passed hostHeaderAllowed. AttemptLimiter alone keeps state between
 * calls, and it has no lock, so calls on one limiter must not overlap.
 */
#include "web/request_checks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tw {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative values other than EOF, which a plain char
  // may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Network-order mask of a prefix length.
uint32_t prefixMask(int prefix) {
  // Handled apart because a shift by 32 is undefined. For 24 the expression below gives ~(256 - 1)
  // = 0xFFFFFF00 before the byte swap.
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(~((1u << (32 - prefix)) - 1));
}

int prefixLength(uint32_t mask) {
  return __builtin_popcount(mask);
}

bool parseDotted(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

bool isLoopback(uint32_t address) {
  return (ntohl(address) >> 24) == 127;
}

// The page's files: nothing else is ever served.
constexpr std::array<std::string_view, 16> kPageFiles = {
    "index.html",  "style.css",          "main.js",     "sha256.js",
    "signin.js",   "connection.js",      "touchpad.js", "keyboard.js",
    "controls.js", "messages.js",        "sound.js",    "jitter.js",
    "resample.js", "playout_worklet.js", "storage.js",  "pairing_code.js",
};

}  // namespace

HostIdentity HostIdentity::ofThisHost(uint16_t port) {
  HostIdentity identity;
  identity.port = port;
  identity.names.push_back("localhost");
  std::array<char, 256> name{};
  // The last byte is held back and stays zero, since a truncated name may come without a
  // terminator.
  if (gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') {
    std::string host = lowerCase(name.data());
    identity.names.push_back(host);
    identity.names.push_back(host + ".local");
  }
  ifaddrs* list = nullptr;
  // On failure the interface list stays empty, and the address checks then admit loopback only.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An interface without an address has a null ifa_addr.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      InterfaceAddress item;
      item.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
      item.prefix =
          entry->ifa_netmask != nullptr
              ? prefixLength(
                    reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr)
              : 32;
      identity.interfaces.push_back(item);
    }
    freeifaddrs(list);
  }
  return identity;
}

bool hostHeaderAllowed(std::string_view host, const HostIdentity& identity) {
  std::string name = lowerCase(host);
  if (name.empty()) return false;
  // Split off the port: after the bracket for IPv6, after the last colon otherwise.
  std::string port;
  bool hasPort = false;
  if (name.front() == '[') {
    // For "[::1]:17770" the bracket closes at index 4, the colon is at 5 and the port starts at 6.
    // The brackets stay part of the name.
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      hasPort = true;
      port = name.substr(close + 2);
    }
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string::npos) {
    hasPort = true;
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  // Compared as text, so "localhost:" with an empty port is refused, and so is a port with a
  // leading zero.
  if (hasPort && port != std::to_string(identity.port)) return false;
  if (name == "[::1]") return true;
  uint32_t address = 0;
  // Text that parses as an address is settled here and never reaches the name list.
  if (parseDotted(name, address)) {
    if (isLoopback(address)) return true;
    return std::any_of(identity.interfaces.begin(), identity.interfaces.end(),
                       [address](const InterfaceAddress& a) { return a.address == address; });
  }
  return std::find(identity.names.begin(), identity.names.end(), name) != identity.names.end();
}

bool originAllowed(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  return lowerCase(origin) == "http://" + lowerCase(host);
}

bool sourceAllowed(uint32_t peer, const HostIdentity& identity) {
  if (isLoopback(peer)) return true;
  return std::any_of(identity.interfaces.begin(), identity.interfaces.end(),
                     [peer](const InterfaceAddress& a) {
                       uint32_t mask = prefixMask(a.prefix);
                       return (peer & mask) == (a.address & mask);
                     });
}

size_t pageFileCount() {
  return kPageFiles.size();
}

bool pageTarget(std::string_view target, std::string& file) {
  if (size_t query = target.find('?'); query != std::string_view::npos)
    target = target.substr(0, query);
  if (target == "/ws") {
    // An empty name marks the WebSocket. On a refusal `file` is left as it was, so callers must
    // look at the result first.
    file.clear();
    return true;
  }
  if (target == "/") {
    file = "index.html";
    return true;
  }
  if (target.size() < 2 || target.front() != '/') return false;
  std::string_view name = target.substr(1);
  for (std::string_view known : kPageFiles) {
    if (name == known) {
      // The name handed back is copied from the table, not from the request.
      file = std::string(known);
      return true;
    }
  }
  return false;
}

bool AttemptLimiter::allow(uint32_t address, Clock::time_point now) {
  auto& times = attempts_[address];
  std::erase_if(times, [now](Clock::time_point t) { return now - t >= kWindow; });
  // A refused attempt is not stored, so retrying does not prolong the wait. After attempts at 0,
  // 10, 20, 30 and 40 s, one at 50 s is refused and one at 60 s goes ahead, the first having just
  // expired.
  if (times.size() >= static_cast<size_t>(kAttempts)) return false;
  times.push_back(now);
  // Forget addresses that have gone quiet, so the table does not grow without bound.
  std::erase_if(attempts_, [now](const auto& entry) {
    // The entry for `address` survives this sweep, as it has just received `now`. A refusal
    // returns before the sweep, but it needs five stored times and so never adds an entry.
    return entry.second.empty() ||
           std::all_of(entry.second.begin(), entry.second.end(),
                       [now](Clock::time_point t) { return now - t >= kWindow; });
  });
  return true;
}

}  // namespace tw
