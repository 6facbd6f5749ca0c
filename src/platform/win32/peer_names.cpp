// Reverse lookups by Winsock's resolver (getnameinfo). Windows has no multicast DNS query that
// this build uses: the link name is always left empty.
#include "platform/peer_names.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tw {
namespace {

// What the resolver's thread hands back; shared, as that thread may outlive the call.
struct DnsAnswer {
  std::mutex lock;
  std::condition_variable done;
  bool answered = false;
  std::string name;
};

// Resolver threads still waiting for a slow DNS server: a few at most, so that a run of new
// connections cannot pile them up.
std::atomic<int> resolving{0};
constexpr int kMostResolving = 4;

class ResolverPeerNames : public PeerNames {
 public:
  FoundPeerNames lookUp(uint32_t address, std::chrono::milliseconds bound) override {
    FoundPeerNames found;
    if (++resolving > kMostResolving) {
      --resolving;
      return found;
    }
    auto answer = std::make_shared<DnsAnswer>();
    // The resolver cannot be cut short: it runs on a thread of its own, left to end by itself.
    std::thread([answer, address] {
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_addr.s_addr = address;
      char host[NI_MAXHOST] = "";
      const bool named = ::getnameinfo(reinterpret_cast<const sockaddr*>(&where), sizeof(where),
                                       host, sizeof(host), nullptr, 0, NI_NAMEREQD) == 0;
      std::lock_guard<std::mutex> hold(answer->lock);
      if (named) answer->name = host;
      answer->answered = true;
      answer->done.notify_all();
      --resolving;
    }).detach();
    std::unique_lock<std::mutex> hold(answer->lock);
    answer->done.wait_for(hold, bound, [&] { return answer->answered; });
    found.dns = answer->name;
    return found;
  }
};

}  // namespace

std::unique_ptr<PeerNames> makePeerNames() {
  return std::make_unique<ResolverPeerNames>();
}

}  // namespace tw
