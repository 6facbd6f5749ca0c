#include "presence/presence_announcer.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";

}  // namespace

size_t formatLocation(uint32_t address, uint16_t port, std::array<char, 22>& out) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&address);
  int n = std::snprintf(out.data(), out.size(), "%d.%d.%d.%d:%d", octets[0], octets[1], octets[2],
                        octets[3], port);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

bool buildNotifyText(const char* hostName, const char* location,
                     std::array<char, kNotifyTextSize>& out, size_t& length) {
  const std::string_view pieces[] = {
      "NOTIFY * HTTP / 1.1\r\n",
      "HOST: ",
      hostName,
      "\r\nCACHE-CONTROL: max-age=3600\r\n",
      "NT: urn:dial-multiscreen-org:service:dial:1\r\n",
      "NTS: ssdp:alive\r\n",
      "USN: larkspurmill:Tidewhisper\r\n",
      "LOCATION: ",
      location,
      "\r\n",
  };
  out.fill('\0');
  length = 0;
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (total >= out.size()) return false;
  for (std::string_view piece : pieces) {
    std::memcpy(out.data() + length, piece.data(), piece.size());
    length += piece.size();
  }
  return true;
}

Ipv4Endpoint ssdpGroup() {
  return Ipv4Endpoint{parseIpv4(kSsdpGroup).value_or(0), hostToNetwork16(kSsdpPort)};
}

PresenceAnnouncer::PresenceAnnouncer(ServerState& state, Ipv4Endpoint destination)
    : state_(state), ssdpDestination_(destination) {}

PresenceAnnouncer::~PresenceAnnouncer() {
  if (ssdpSocket_ >= 0) closeSocket(ssdpSocket_);
}

bool PresenceAnnouncer::start() {
  uint32_t localAddress = state_.localAddress;
  if (!buildText(localAddress)) return false;
  state_.announcing = 1;
  ssdpSocket_ = openSocket(localAddress);
  return ssdpSocket_ >= 0;
}

bool PresenceAnnouncer::buildText(uint32_t address) {
  std::array<char, 22> location{};
  formatLocation(address, kControlPort, location);
  if (!buildNotifyText(state_.hostName.data(), location.data(), notifyText_, notifyLength_)) {
    debugPrintf("SSDP host name too long for the announcement: %s\n", state_.hostName.data());
    return false;
  }
  return true;
}

int PresenceAnnouncer::openSocket(uint32_t address) {
  int fd = openUdpSocket();
  if (fd < 0) {
    debugOutput("SSDP create socket error!\n");
    return -1;
  }
  if (setSocketOption(fd, SocketOption::kBroadcast, 1) != 0) {
    debugOutput("Error: Could not open set socket to broadcast mode");
    closeSocket(fd);
    return -1;
  }
  // Announcements leave from the chosen adapter's address; should the bind fail they leave from
  // whatever address the system picks.
  (void)bindSocket(fd, Ipv4Endpoint{address, 0});
  return fd;
}

bool PresenceAnnouncer::follow(uint32_t address) {
  if (address == 0 || !buildText(address)) {
    paused_ = true;
    return address == 0;
  }
  // A bound socket cannot be bound again: the new address gets a socket of its own.
  int fd = openSocket(address);
  if (fd < 0) {
    paused_ = true;
    return false;
  }
  if (ssdpSocket_ >= 0) closeSocket(ssdpSocket_);
  ssdpSocket_ = fd;
  paused_ = false;
  return true;
}

void PresenceAnnouncer::onTimer() {
  if (ssdpSocket_ < 0 || paused_ || state_.announcing.load() == 0) return;
  (void)sendTo(ssdpSocket_, notifyText_.data(), notifyLength_, ssdpDestination_);
}

}  // namespace tw
