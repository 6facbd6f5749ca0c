/*
 * Finds the MAC address that the kernel's neighbour table holds for an IPv4 address, over an
 * rtnetlink socket opened for the one call. macAddressOf() asks for a dump of the table and passes
 * each received buffer to scan(), which walks the messages in it and sets `done` when the dump has
 * ended. A failure, a time-out and an address without a resolved entry all give an empty string.
 */
#include "platform/neighbour_table.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tw {
namespace {

// An entry whose link-layer address is known: resolved now, or resolved earlier and not yet
// confirmed again.
constexpr uint16_t kResolved =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

std::string macText(const unsigned char* bytes) {
  // Six pairs of digits and five colons are 17 characters; the last is for the terminating zero.
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

// The MAC of `address` in one dump message's entries, or empty.
std::string scan(const char* buffer, size_t length, uint32_t address, bool& done) {
  std::string found;
  size_t remaining = length;
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    // An error reply ends the reading too; otherwise the caller would wait out its poll for
    // messages that do not come.
    if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
      done = true;
      break;
    }
    if (header->nlmsg_type != RTM_NEWNEIGH) continue;
    auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(header));
    if (entry->ndm_family != AF_INET || (entry->ndm_state & kResolved) == 0) continue;
    size_t attributesLength = RTM_PAYLOAD(header);
    const unsigned char* mac = nullptr;
    // The attributes are judged only after the whole entry is read, so their order does not
    // matter.
    bool matches = false;
    for (auto* attribute = reinterpret_cast<const rtattr*>(RTM_RTA(entry));
         RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
      if (attribute->rta_type == NDA_DST && RTA_PAYLOAD(attribute) == 4) {
        uint32_t destination = 0;
        std::memcpy(&destination, RTA_DATA(attribute), 4);
        matches = destination == address;
      } else if (attribute->rta_type == NDA_LLADDR && RTA_PAYLOAD(attribute) == 6) {
        mac = static_cast<const unsigned char*>(RTA_DATA(attribute));
      }
    }
    if (matches && mac != nullptr && found.empty()) found = macText(mac);
  }
  return found;
}

}  // namespace

std::string macAddressOf(uint32_t address) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return "";
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  // The 16-byte header plus the 12-byte body: 28 bytes, also the length sent.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET;
  std::string found;
  if (::send(fd, &request, request.header.nlmsg_len, 0) >= 0) {
    alignas(nlmsghdr) char buffer[16384];
    bool done = false;
    while (!done) {
      // The kernel answers a dump at once; the bound only guards against a table that never ends.
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 1000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string mac = scan(buffer, static_cast<size_t>(n), address, done);
      // The first match is kept, though reading goes on to the end of the dump.
      if (found.empty()) found = mac;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace tw
