#include "access/admission.h"

#include <thread>

#include "platform/debug_log.h"
#include "platform/users.h"

namespace tw {
namespace {

// A device entry admits a peer at its address when the MACs agree, when the entry has none yet
// (an entry made from the command line), or when the peer has none to compare (loopback, this
// host's own address).
bool macAgrees(const TrustedClient& entry, const Peer& peer) {
  return entry.mac.empty() || peer.mac.empty() || entry.mac == peer.mac;
}

// A connection from this host is its socket's user: the program's own user matches the entries
// made for no user in particular (this PC), another user only an entry made for that user.
bool userAgrees(const TrustedClient& entry, const Peer& peer) {
  if (!peer.uid || !peer.otherUser()) return !entry.uid;
  return entry.uid == peer.uid;
}

TrustedClient* deviceFor(ClientList& list, const Peer& peer) {
  for (TrustedClient& entry : list.entries())
    if (!entry.malformed && entry.kind == TrustedClient::kAddressKind &&
        entry.where.address == peer.address && macAgrees(entry, peer) && userAgrees(entry, peer))
      return &entry;
  return nullptr;
}

// A range trusts the hosts in it, never another user of this PC.
const TrustedClient* rangeFor(const ClientList& list, const Peer& peer) {
  return peer.otherUser() ? nullptr : list.rangeHolding(peer.address);
}

}  // namespace

bool Peer::otherUser() const {
  return uid && *uid != processUserId();
}

Admission::Source Admission::sourceOf(const Peer& peer) {
  return {peer.address, peer.uid ? static_cast<int64_t>(*peer.uid) : -1};
}

Admission::Admission(ClientListFile file, Networks networks, Clock clock, Pause pause)
    : file_(std::move(file)),
      networks_(std::move(networks)),
      clock_(std::move(clock)),
      pause_(pause ? std::move(pause)
                   : [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }) {}

bool Admission::load(ClientList& list) {
  // A list that cannot be read now (the process out of descriptors, say) is read again; it is
  // never taken for an empty one, which would shut out every trusted device.
  std::string error;
  std::chrono::milliseconds wait = kFirstReadPause;
  for (int attempt = 1;; ++attempt, wait *= 2) {
    if (file_.load(list, error)) return true;
    if (attempt == kReadAttempts) break;
    pause_(wait);
  }
  debugPrintf("Trusted-client list %s unreadable (%s)\n", file_.path().c_str(), error.c_str());
  return false;
}

void Admission::save(const ClientList& list) {
  std::string error;
  if (!file_.save(list, error))
    debugPrintf("Trusted-client list %s not written: %s\n", file_.path().c_str(), error.c_str());
}

std::optional<bool> Admission::fromNearby(uint32_t address) {
  // Loopback is always among them: an empty table is one that could not be read.
  std::vector<AddressRange> networks;
  std::chrono::milliseconds wait = kFirstReadPause;
  for (int attempt = 1;; ++attempt, wait *= 2) {
    networks = networks_();
    if (!networks.empty() || attempt == kReadAttempts) break;
    pause_(wait);
  }
  if (networks.empty()) return std::nullopt;
  for (const AddressRange& network : networks)
    if (network.contains(address)) return true;
  return false;
}

bool Admission::trusted(ClientList& list, const Peer& peer, Decision& decision, bool& changed,
                        int64_t now) {
  if (const TrustedClient* range = rangeFor(list, peer)) {
    decision.name = range->name;
    decision.rights = range->rights;
    return true;
  }
  TrustedClient* entry = deviceFor(list, peer);
  if (entry == nullptr) {
    // A known device at a new address (its lease changed): follow it. The MAC only counts on
    // this host's own networks, where the neighbour table saw the device itself.
    entry = peer.uid ? nullptr : list.deviceWithMac(peer.mac);
    if (entry == nullptr || fromNearby(peer.address) != true) return false;
    debugPrintf("Trusted device %s now at %s\n", peer.mac.c_str(),
                addressText(peer.address).c_str());
    // Another device's entry may still hold the address from an older lease: it lets go of it
    // (and is found by its MAC where it turns up next). Each entry keeps its own id.
    list.release(peer.address, entry);
    entry->where = AddressRange{peer.address, 32};
  }
  if (entry->mac.empty() && !peer.mac.empty()) entry->mac = peer.mac;
  entry->lastSeen = now;
  changed = true;
  decision.name = entry->name;
  decision.rights = entry->rights;
  return true;
}

Decision Admission::admit(const Peer& peer, const std::function<bool()>& canAsk) {
  const int64_t now = clock_();
  if (auto denied = deniedUntil_.find(sourceOf(peer)); denied != deniedUntil_.end()) {
    if (now < denied->second) return {Verdict::kRefuse, "", "denied lately"};
    deniedUntil_.erase(denied);
  }
  {
    // The list is held only while it is read and written: never across a call to another
    // process (canAsk() below may wait on the desktop's bus), so that the web door and the
    // command line are not kept waiting on it.
    ClientList list;
    const KeyFileLock hold = file_.lock();
    if (!load(list)) return {Verdict::kRefuse, "", "the trusted-client list cannot be read"};
    Decision served{Verdict::kServe, "", "trusted"};
    bool changed = false;
    if (trusted(list, peer, served, changed, now)) {
      if (changed) save(list);
      return served;
    }
    const std::optional<bool> nearby = fromNearby(peer.address);
    if (!nearby) return {Verdict::kRefuse, "", "this host's networks cannot be listed"};
    if (!*nearby) return {Verdict::kRefuse, "", "not on this host's networks"};
    if (list.pairingUntil && now < *list.pairingUntil) {
      list.pairingUntil.reset();
      TrustedClient& entry = list.trust(AddressRange{peer.address, 32}, "", now, peer.mac,
                                        peer.otherUser() ? peer.uid : std::nullopt);
      entry.lastSeen = now;
      save(list);
      return {Verdict::kServe, "", "paired"};
    }
  }
  if (auto quiet = quietUntil_.find(sourceOf(peer)); quiet != quietUntil_.end()) {
    if (now < quiet->second) return {Verdict::kRefuse, "", "asked lately"};
    quietUntil_.erase(quiet);
  }
  if (canAsk()) return {Verdict::kAsk, "", "new client"};
  return {Verdict::kCannotAsk, "", "new client, no way to ask"};
}

void Admission::answered(const Peer& peer, ConsentAnswer answer, const std::string& name) {
  const int64_t now = clock_();
  switch (answer) {
    case ConsentAnswer::kAllow:
    case ConsentAnswer::kAllowListening: {
      ClientList list;
      const KeyFileLock hold = file_.lock();
      if (!load(list)) return;
      TrustedClient& entry = list.trust(AddressRange{peer.address, 32}, name, now, peer.mac,
                                        peer.otherUser() ? peer.uid : std::nullopt);
      entry.lastSeen = now;
      entry.rights = rightsFor(answer);
      save(list);
      break;
    }
    case ConsentAnswer::kAllowOnce:
      break;
    case ConsentAnswer::kDeny:
    case ConsentAnswer::kNoAnswer:
      deniedUntil_[sourceOf(peer)] = now + kDeniedFor.count();
      break;
  }
}

DeviceRights Admission::rightsFor(ConsentAnswer answer) {
  return answer == ConsentAnswer::kAllowListening ? DeviceRights::only(DeviceRights::kListen)
                                                  : DeviceRights{};
}

void Admission::leftUnanswered(const Peer& peer) {
  quietUntil_[sourceOf(peer)] = clock_() + kQuietFor.count();
}

bool Admission::stillTrusted(const Peer& peer, DeviceRights* rights) {
  int64_t stamp = file_.stamp();
  if (stamp != readStamp_) {
    // A list that cannot be read now leaves the last reading standing, and is read again at the
    // next record.
    ClientList read;
    std::string error;
    if (file_.load(read, error)) {
      readStamp_ = stamp;
      lastRead_ = std::move(read);
    }
  }
  const TrustedClient* entry = rangeFor(lastRead_, peer);
  if (entry == nullptr) entry = deviceFor(lastRead_, peer);
  if (entry != nullptr && rights != nullptr) *rights = entry->rights;
  return entry != nullptr;
}

}  // namespace tw
