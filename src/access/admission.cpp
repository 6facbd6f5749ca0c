/*
 * Sorts new connections into serve, ask or refuse. admit() checks in a fixed order: a recent
 * denial, the trusted list, the peer's network, an open pairing, then the prompt, whose outcome
 * answered() turns into a list entry or a timed refusal. Where these two change the list, they
 * load and save it under one hold of the file lock. stillTrusted() works on a cached copy and
 * writes nothing. Denials live in memory only.
 */
#include "access/admission.h"

#include "platform/debug_log.h"

namespace tw {
namespace {

// A device entry admits a peer at its address when the MACs agree, when the entry has none yet
// (an entry made from the command line), or when the peer has none to compare (loopback, this
// host's own address).
bool macAgrees(const TrustedClient& entry, const Peer& peer) {
  return entry.mac.empty() || peer.mac.empty() || entry.mac == peer.mac;
}

// The result points into `list`, so use it only while that list's entries stay put.
TrustedClient* deviceFor(ClientList& list, const Peer& peer) {
  for (TrustedClient& entry : list.entries())
    if (!entry.malformed && entry.kind == TrustedClient::kAddressKind &&
        entry.where.address == peer.address && macAgrees(entry, peer))
      return &entry;
  return nullptr;
}

}  // namespace

Admission::Admission(ClientListFile file, Networks networks, Clock clock)
    : file_(std::move(file)), networks_(std::move(networks)), clock_(std::move(clock)) {}

// A false result also keeps callers from saving, so an unreadable file is not overwritten with an
// empty list. A missing file counts as an empty list and gives true.
bool Admission::load(ClientList& list) {
  std::string error;
  if (file_.load(list, error)) return true;
  debugPrintf("Trusted-client list %s unreadable (%s): no client is trusted\n",
              file_.path().c_str(), error.c_str());
  return false;
}

void Admission::save(const ClientList& list) {
  std::string error;
  if (!file_.save(list, error))
    debugPrintf("Trusted-client list %s not written: %s\n", file_.path().c_str(), error.c_str());
}

bool Admission::fromNearby(uint32_t address) const {
  for (const AddressRange& network : networks_())
    if (network.contains(address)) return true;
  return false;
}

bool Admission::trusted(ClientList& list, const Peer& peer, std::string& name, bool& changed,
                        int64_t now) {
  // A range match leaves `changed` false, so no visit is recorded and the file is not rewritten.
  if (const TrustedClient* range = list.rangeHolding(peer.address)) {
    name = range->name;
    return true;
  }
  TrustedClient* entry = deviceFor(list, peer);
  if (entry == nullptr) {
    // A known device at a new address (its lease changed): follow it. The MAC only counts on
    // this host's own networks, where the neighbour table saw the device itself.
    entry = list.deviceWithMac(peer.mac);
    if (entry == nullptr || !fromNearby(peer.address)) return false;
    debugPrintf("Trusted device %s now at %s\n", peer.mac.c_str(),
                addressText(peer.address).c_str());
    entry->where = AddressRange{peer.address, 32};
    // The id is the entry's group name in the file, so it moves along with the address.
    entry->id = entry->where.text();
  }
  if (entry->mac.empty() && !peer.mac.empty()) entry->mac = peer.mac;
  entry->lastSeen = now;
  changed = true;
  name = entry->name;
  return true;
}

Decision Admission::admit(const Peer& peer, const std::function<bool()>& canAsk) {
  const int64_t now = clock_();
  if (auto denied = deniedUntil_.find(peer.address); denied != deniedUntil_.end()) {
    if (now < denied->second) return {Verdict::kRefuse, "", "denied lately"};
    // Denied at 1000, an address is refused up to 1599 and judged afresh from 1600.
    deniedUntil_.erase(denied);
  }
  ClientList list;
  const KeyFileLock hold = file_.lock();
  bool readable = load(list);
  std::string name;
  bool changed = false;
  if (readable && trusted(list, peer, name, changed, now)) {
    if (changed) save(list);
    return {Verdict::kServe, name, "trusted"};
  }
  // Comes after the list check, so a peer the list holds by address is served even from outside
  // these networks.
  if (!fromNearby(peer.address)) return {Verdict::kRefuse, "", "not on this host's networks"};
  if (readable && list.pairingUntil && now < *list.pairingUntil) {
    // One pairing admits one client: the cleared deadline is saved together with the new entry.
    list.pairingUntil.reset();
    TrustedClient& entry = list.trust(AddressRange{peer.address, 32}, "", now, peer.mac);
    entry.lastSeen = now;
    save(list);
    return {Verdict::kServe, "", "paired"};
  }
  if (canAsk()) return {Verdict::kAsk, "", "new client"};
  return {Verdict::kCannotAsk, "", "new client, no way to ask"};
}

void Admission::answered(const Peer& peer, ConsentAnswer answer) {
  const int64_t now = clock_();
  switch (answer) {
    case ConsentAnswer::kAllow: {
      ClientList list;
      const KeyFileLock hold = file_.lock();
      // Loaded afresh, because the list may have changed while the prompt waited.
      if (!load(list)) return;
      TrustedClient& entry = list.trust(AddressRange{peer.address, 32}, "", now, peer.mac);
      entry.lastSeen = now;
      save(list);
      break;
    }
    case ConsentAnswer::kAllowOnce:
      break;
    case ConsentAnswer::kDeny:
    case ConsentAnswer::kNoAnswer:
      deniedUntil_[peer.address] = now + kDeniedFor.count();
      break;
  }
}

bool Admission::stillTrusted(const Peer& peer) {
  // Taken before the read, so a write that lands between the two shows up as a new stamp next
  // time.
  int64_t stamp = file_.stamp();
  if (stamp != readStamp_) {
    readStamp_ = stamp;
    std::string error;
    // After a failed read nobody counts as trusted until the stamp changes again.
    if (!file_.load(lastRead_, error)) lastRead_ = ClientList();
  }
  return lastRead_.rangeHolding(peer.address) != nullptr || deviceFor(lastRead_, peer) != nullptr;
}

}  // namespace tw
