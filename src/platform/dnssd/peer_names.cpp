// Reverse lookups by the C library's resolver (getnameinfo) and by multicast DNS through the
// DNS-SD interface's record query, which the local mDNS daemon answers.
#include "platform/peer_names.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/sockets.h"

namespace tw {
namespace {

// The reverse name of an IPv4 address: "d.c.b.a.in-addr.arpa.".
std::string reverseName(uint32_t address) {
  const auto* octets = reinterpret_cast<const uint8_t*>(&address);
  std::string name;
  for (int i = 3; i >= 0; --i) name += std::to_string(octets[i]) + ".";
  return name + "in-addr.arpa.";
}

// A domain name in the wire form of a PTR record's data, as dotted text without the final dot;
// empty when it is malformed.
std::string wireName(const uint8_t* data, size_t length) {
  std::string name;
  size_t at = 0;
  while (at < length) {
    const size_t label = data[at++];
    if (label == 0) return name;
    // A compression pointer or a label that runs past the end: not a name this can read.
    if (label > 63 || at + label > length) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(data + at), label);
    at += label;
  }
  return {};
}

struct LinkQuery {
  std::string name;
};

void DNSSD_API onRecord(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                        const char*, uint16_t type, uint16_t, uint16_t length, const void* data,
                        uint32_t, void* context) {
  auto* query = static_cast<LinkQuery*>(context);
  if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) ||
      type != kDNSServiceType_PTR || !query->name.empty())
    return;
  query->name = wireName(static_cast<const uint8_t*>(data), length);
}

// What the resolver's thread hands back; shared, as that thread may outlive the call. Its wake
// handle is signalled once the resolver has found a name, which makes the link's answer moot.
struct DnsAnswer {
  DnsAnswer() : named(openWakeEvent()) {}
  ~DnsAnswer() {
    if (named >= 0) closeWakeEvent(named);
  }
  std::mutex lock;
  std::condition_variable done;
  bool answered = false;
  std::string name;
  const int named;
};

// The multicast DNS answer for `address`, awaited until `deadline` or until the resolver has
// found a name (the one preferred).
std::string linkName(uint32_t address, std::chrono::steady_clock::time_point deadline,
                     const DnsAnswer& dns) {
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  LinkQuery query;
  DNSServiceRef ref = nullptr;
  if (DNSServiceQueryRecord(&ref, 0, 0, reverseName(address).c_str(), kDNSServiceType_PTR,
                            kDNSServiceClass_IN, &onRecord, &query) != kDNSServiceErr_NoError ||
      ref == nullptr)
    return {};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !query.name.empty()) break;
    pollfd waits[2] = {{DNSServiceRefSockFD(ref), POLLIN, 0}, {dns.named, POLLIN, 0}};
    const int ready = ::poll(waits, dns.named >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (waits[1].revents & POLLIN)) break;
    if (ready > 0 && (waits[0].revents & POLLIN) &&
        DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
      break;
  }
  DNSServiceRefDeallocate(ref);
  return query.name;
}

// Resolver threads still waiting for a slow DNS server: a few at most, so that a run of new
// connections cannot pile them up.
std::atomic<int> resolving{0};
constexpr int kMostResolving = 4;

class ResolverPeerNames : public PeerNames {
 public:
  FoundPeerNames lookUp(uint32_t address, std::chrono::milliseconds bound) override {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto answer = std::make_shared<DnsAnswer>();
    if (++resolving > kMostResolving) {
      --resolving;
      answer->answered = true;
    } else {
      resolveOnItsOwn(answer, address);
    }
    FoundPeerNames found;
    found.link = linkName(address, deadline, *answer);
    std::unique_lock<std::mutex> hold(answer->lock);
    answer->done.wait_until(hold, deadline, [&] { return answer->answered; });
    found.dns = answer->name;
    return found;
  }

 private:
  // The resolver's own timeouts are seconds long and cannot be cut short: it runs on a thread
  // of its own, which is left to end by itself when it answers late.
  static void resolveOnItsOwn(const std::shared_ptr<DnsAnswer>& answer, uint32_t address) {
    std::thread([answer, address] {
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_addr.s_addr = address;
      char host[NI_MAXHOST] = "";
      const bool found = ::getnameinfo(reinterpret_cast<const sockaddr*>(&where), sizeof(where),
                                       host, sizeof(host), nullptr, 0, NI_NAMEREQD) == 0;
      {
        std::lock_guard<std::mutex> hold(answer->lock);
        if (found) answer->name = host;
        answer->answered = true;
        answer->done.notify_all();
      }
      if (found && answer->named >= 0) signalWakeEvent(answer->named);
      --resolving;
    }).detach();
  }
};

}  // namespace

std::unique_ptr<PeerNames> makePeerNames() {
  return std::make_unique<ResolverPeerNames>();
}

}  // namespace tw
