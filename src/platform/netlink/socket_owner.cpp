#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

std::optional<uint32_t> localPeerUid(uint32_t peerAddress, uint16_t peerPort, uint32_t localAddress,
                                     uint16_t localPort) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its four numbers
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = peerPort;
  request.body.id.idiag_dport = localPort;
  std::memcpy(request.body.id.idiag_src, &peerAddress, 4);
  std::memcpy(request.body.id.idiag_dst, &localAddress, 4);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uint32_t> uid;
  if (::send(fd, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request))) {
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      // The kernel answers at once; the bound only guards against an answer that never comes.
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 1000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto remaining = static_cast<size_t>(n);
      bool done = false;
      for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
           header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
        done = true;  // one answer, or an error
      }
      if (done) break;
    }
  }
  ::close(fd);
  return uid;
}

}  // namespace tw
