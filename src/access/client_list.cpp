/*
 * Turns the groups of a key file into trusted-client entries and back, searches and edits those
 * entries in memory, and prints them for people. A caller loads the list, changes it and writes it
 * back whole, so the file's lock has to be held across all three steps or a change made meanwhile
 * elsewhere is written over. A device that loses its address to another one stays in the list with
 * kNoAddress and can still be found by its MAC. The time until which pairing is open travels in a
 * group of its own beside the entries.
 */
#include "access/client_list.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/key_file.h"
#include "platform/user_files.h"

namespace tw {
namespace {

constexpr const char* kPairingGroup = "pairing";

// The whole text must be a number: "12" gives 12, while "", "abc" and "12x" give 0. A damaged time
// thus reads as never, and a value too large for strtoll is held at its limit.
int64_t number(const std::string& text) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? value : 0;
}

std::string timeText(int64_t seconds) {
  // 0 stands for a time that was not recorded, so it must not be printed as a date in 1970.
  if (seconds == 0) return "never";
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm local = localTime(t);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
  return text;
}

TrustedClient fromGroup(const KeyFileGroup& group) {
  TrustedClient entry;
  entry.id = group.name;
  for (const auto& [key, value] : group.values) {
    if (key == "kind") {
      entry.kind = value;
    } else if (key == "address") {
      if (auto range = AddressRange::parse(value)) entry.where = *range;
    } else if (key == "mac") {
      entry.mac = value;
    } else if (key == "name") {
      entry.name = value;
    } else if (key == "uid" && !value.empty()) {
      entry.uid = static_cast<uint32_t>(number(value));
    } else if (key == "added") {
      entry.added = number(value);
    } else if (key == "last-seen") {
      entry.lastSeen = number(value);
    } else if (key == DeviceRights::kKey) {
      entry.rights = rightsFromText(value);
    } else {
      entry.extra.emplace_back(key, value);
    }
  }
  // An entry whose address cannot be read matches nothing and goes back as it came.
  bool known = entry.kind == TrustedClient::kAddressKind || entry.kind == TrustedClient::kRangeKind;
  if (known) {
    bool addressOk = false;
    // `where` alone cannot tell whether the address was readable, since a failed parse leaves it
    // at its default. If the key appears more than once, the last one decides.
    for (const auto& [key, value] : group.values)
      if (key == "address") addressOk = AddressRange::parse(value).has_value();
    bool shapeOk = entry.kind == TrustedClient::kRangeKind || entry.where.single();
    if (!addressOk || !shapeOk) {
      entry.malformed = true;
      entry.extra.clear();
      for (const auto& kv : group.values)
        if (kv.first != "kind") entry.extra.push_back(kv);
    }
  }
  return entry;
}

KeyFileGroup toGroup(const TrustedClient& entry) {
  KeyFileGroup group{entry.id, {}};
  bool known = !entry.malformed && (entry.kind == TrustedClient::kAddressKind ||
                                    entry.kind == TrustedClient::kRangeKind);
  group.values.emplace_back("kind", entry.kind);
  if (known) {
    group.values.emplace_back("address", entry.where.text());
    // An empty MAC is written too: it marks a device whose MAC is still to be taken from its first
    // visit. Ranges have none.
    if (entry.kind == TrustedClient::kAddressKind) group.values.emplace_back("mac", entry.mac);
    if (entry.uid) group.values.emplace_back("uid", std::to_string(*entry.uid));
    group.values.emplace_back("name", entry.name);
    group.values.emplace_back("added", std::to_string(entry.added));
    group.values.emplace_back("last-seen", std::to_string(entry.lastSeen));
  } else {
    // Another front door's entry goes back as it came.
    if (!entry.name.empty()) group.values.emplace_back("name", entry.name);
    if (entry.added != 0) group.values.emplace_back("added", std::to_string(entry.added));
    if (entry.lastSeen != 0) group.values.emplace_back("last-seen", std::to_string(entry.lastSeen));
  }
  // An entry with every right has no key: as every entry written before devices had rights.
  if (!entry.malformed && !entry.rights.everything())
    group.values.emplace_back(DeviceRights::kKey, rightsText(entry.rights));
  for (const auto& kv : entry.extra) group.values.push_back(kv);
  return group;
}

}  // namespace

std::string ClientList::uniqueId(const std::string& base) const {
  auto taken = [&](const std::string& id) {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const TrustedClient& e) { return e.id == id; });
  };
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

// A match keeps its id, added time and rights, so `now` counts for a new entry only. The reference
// returned points into the vector and does not outlive the next entry added or removed.
TrustedClient& ClientList::trust(const AddressRange& where, const std::string& givenName,
                                 int64_t now, const std::string& mac, std::optional<uint32_t> uid) {
  const std::string name = oneLineName(givenName);
  const char* kind = where.single() ? TrustedClient::kAddressKind : TrustedClient::kRangeKind;
  for (TrustedClient& entry : entries_) {
    if (!entry.malformed && entry.kind == kind && entry.where == where && entry.uid == uid) {
      // Another device's stale entry: it keeps its name and MAC, and gives the address up.
      if (where.single() && !mac.empty() && !entry.mac.empty() && entry.mac != mac) break;
      // An empty name or MAC means the caller does not know it, so what the entry already holds
      // stays.
      if (!name.empty()) entry.name = name;
      if (!mac.empty()) entry.mac = mac;
      return entry;
    }
  }
  // The new entry is not in the list yet, so there is none to keep. Entries bound to a user are
  // left alone, as several users of this PC may share one address.
  if (where.single() && !uid) release(where.address, nullptr);
  TrustedClient entry;
  entry.uid = where.single() ? uid : std::nullopt;
  // The id is chosen before the entry joins the list, or it would clash with itself.
  entry.id = uniqueId(where.text());
  entry.kind = kind;
  entry.where = where;
  entry.mac = where.single() ? mac : "";
  entry.name = name;
  entry.added = now;
  entries_.push_back(std::move(entry));
  return entries_.back();
}

bool ClientList::forget(const AddressRange& where) {
  const char* kind = where.single() ? TrustedClient::kAddressKind : TrustedClient::kRangeKind;
  size_t removed = std::erase_if(entries_, [&](const TrustedClient& e) {
    return !e.malformed && e.kind == kind && e.where == where;
  });
  return removed != 0;
}

std::vector<std::string> ClientList::named(const std::string& which) const {
  const std::optional<AddressRange> where = AddressRange::parse(which);
  std::vector<std::string> ids;
  for (const TrustedClient& e : entries_) {
    const bool known = !e.malformed && (e.kind == TrustedClient::kAddressKind ||
                                        e.kind == TrustedClient::kRangeKind);
    // An address means the entry there now (an entry's id may be the address it had first).
    const bool named =
        where ? known && e.where == *where &&
                    (e.kind == TrustedClient::kAddressKind) == where->single()
              : e.id == which || e.id == "web-" + which || (!e.name.empty() && e.name == which);
    if (named) ids.push_back(e.id);
  }
  return ids;
}

bool ClientList::forgetId(const std::string& id) {
  return std::erase_if(entries_, [&](const TrustedClient& e) { return e.id == id; }) != 0;
}

// Only the address is given up; id, name, MAC and rights stay, so the device gets its old entry
// back when its MAC turns up elsewhere.
void ClientList::release(uint32_t address, const TrustedClient* keep) {
  for (TrustedClient& entry : entries_)
    if (&entry != keep && !entry.malformed && entry.kind == TrustedClient::kAddressKind &&
        !entry.uid && entry.where.address == address)
      entry.where = AddressRange{kNoAddress, 32};
}

// The first match in list order wins. The uid is not compared, so the entry may be one made for a
// user of this PC.
TrustedClient* ClientList::device(uint32_t address) {
  for (TrustedClient& entry : entries_)
    if (!entry.malformed && entry.kind == TrustedClient::kAddressKind &&
        entry.where.address == address)
      return &entry;
  return nullptr;
}

TrustedClient* ClientList::deviceWithMac(const std::string& mac) {
  // Entries waiting for their first visit have an empty MAC too; without this check a peer of
  // unknown MAC would be taken for the first of them.
  if (mac.empty()) return nullptr;
  for (TrustedClient& entry : entries_)
    if (!entry.malformed && entry.kind == TrustedClient::kAddressKind && entry.mac == mac)
      return &entry;
  return nullptr;
}

const TrustedClient* ClientList::rangeHolding(uint32_t address) const {
  for (const TrustedClient& entry : entries_)
    if (!entry.malformed && entry.kind == TrustedClient::kRangeKind &&
        entry.where.contains(address))
      return &entry;
  return nullptr;
}

std::string ClientListFile::defaultPath() {
  return userSettingsFolder() + "/clients";
}

bool ClientListFile::load(ClientList& list, std::string& error) const {
  // Cleared before reading, so a failed read leaves an empty list as well. Only the return value
  // tells it from a missing file, and saving after a failure would replace the file with an empty
  // one.
  list = ClientList();
  std::vector<KeyFileGroup> groups;
  KeyFileRead read = readKeyFile(path_, groups, error);
  if (read == KeyFileRead::kMissing) return true;
  if (read == KeyFileRead::kFailed) return false;
  for (const KeyFileGroup& group : groups) {
    // This group is no client and must not become an entry. An unreadable time becomes 0, which is
    // long past, rather than no value.
    if (group.name == kPairingGroup) {
      for (const auto& [key, value] : group.values)
        if (key == "until") list.pairingUntil = number(value);
      continue;
    }
    list.entries().push_back(fromGroup(group));
  }
  return true;
}

bool ClientListFile::save(const ClientList& list, std::string& error) const {
  std::vector<KeyFileGroup> groups;
  for (const TrustedClient& entry : list.entries()) groups.push_back(toGroup(entry));
  // Without a value no group is written, which is how closed pairing reaches the file.
  if (list.pairingUntil)
    groups.push_back({kPairingGroup, {{"until", std::to_string(*list.pairingUntil)}}});
  return writePrivateKeyFile(path_, groups, error);
}

int64_t ClientListFile::stamp() const {
  return keyFileStamp(path_);
}

std::string oneLineName(const std::string& name) {
  constexpr size_t kMaxNameBytes = 80;
  std::string out;
  for (char c : name) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would pass for
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  if (out.size() <= kMaxNameBytes) return out;
  // With 79 ASCII bytes and then a two-byte character, byte 80 is a continuation byte, so the cut
  // moves back to 79 and the whole character goes. The text is longer than 80 bytes here, so that
  // index exists.
  size_t cut = kMaxNameBytes;
  // Continuation bytes are 10xxxxxx: back up to the byte that starts the cut character.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

std::string describeClient(const TrustedClient& entry) {
  std::string out;
  bool known = !entry.malformed && (entry.kind == TrustedClient::kAddressKind ||
                                    entry.kind == TrustedClient::kRangeKind);
  // A device without a known address is shown by its id, as the placeholder address would tell the
  // reader nothing.
  if (known && entry.kind == TrustedClient::kAddressKind &&
      entry.where.address == ClientList::kNoAddress)
    out += oneLineName(entry.id) + " (address not known)";
  else
    out += known ? entry.where.text() : oneLineName(entry.id);
  if (known && entry.kind == TrustedClient::kAddressKind)
    out += entry.uid ? "  user " + std::to_string(*entry.uid)
                     : "  mac " + (entry.mac.empty() ? std::string("(first visit)")
                                                     : oneLineName(entry.mac));
  else if (entry.malformed)
    out += "  (unreadable, ignored)";
  else if (!known)
    out += "  (" + oneLineName(entry.kind) + ")";
  // A name written by hand into the file may still hold a line break: shown on one line.
  if (!entry.name.empty()) out += "  \"" + oneLineName(entry.name) + "\"";
  if (!entry.malformed && !entry.rights.everything()) {
    // The text is empty when no right is left, and that has to be said aloud, since a missing
    // "may" part means every right.
    const std::string rights = rightsText(entry.rights);
    out += "  may " + (rights.empty() ? std::string("do nothing") : oneLineName(rights));
  }
  out += "  added " + timeText(entry.added) + ", last seen " + timeText(entry.lastSeen);
  return out;
}

std::string describeClients(const ClientList& list) {
  std::string out;
  for (const TrustedClient& entry : list.entries()) out += describeClient(entry) + "\n";
  if (list.entries().empty()) out += "No trusted clients.\n";
  // The time is shown as stored, even when it has passed.
  if (list.pairingUntil) out += "Pairing open until " + timeText(*list.pairingUntil) + "\n";
  return out;
}

}  // namespace tw
