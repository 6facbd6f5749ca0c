#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/address_range.h"
#include "access/device_rights.h"
#include "platform/key_file.h"

namespace tw {

// One entry of the trusted-client list. The kind says how it is matched; the two kinds below are
// the handheld link's, and an entry of a kind this build does not know is kept as it was read
// (its keys in `extra`) and matches no connection.
struct TrustedClient {
  static constexpr const char* kAddressKind = "address";  // one device: address and MAC
  static constexpr const char* kRangeKind = "range";      // every address in a network, no MAC

  std::string id;    // the entry's key in the file, unique in the list
  std::string kind;  // kAddressKind, kRangeKind, or another front door's kind
  AddressRange where;
  std::string mac;  // "aa:bb:cc:dd:ee:ff"; empty: not known yet (taken from the first visit)
  // A connection from this host belongs to the user that owns its socket: an entry made for
  // another user of the PC holds that user's id and matches that user only. None: a device, or
  // the PC's own user.
  std::optional<uint32_t> uid;
  std::string name;
  int64_t added = 0;     // seconds since the epoch
  int64_t lastSeen = 0;  // seconds since the epoch; 0: never served
  // What the device may do; every right unless the entry says otherwise.
  DeviceRights rights;
  // Keys that this build does not read, kept so that a rewrite loses nothing.
  std::vector<std::pair<std::string, std::string>> extra;
  // An entry of a known kind that could not be read (no valid address): it matches nothing and
  // is written back exactly as read, its keys all in `extra`.
  bool malformed = false;
};

// The trusted-client list in memory. The list holds no lock and knows no file: each user (the
// command line, the control server thread, a window) reads it afresh, changes it and writes it
// back through ClientListFile.
class ClientList {
 public:
  std::vector<TrustedClient>& entries() { return entries_; }
  const std::vector<TrustedClient>& entries() const { return entries_; }

  // Adds one device (prefix 32) or a range; an existing entry for the same address or range is
  // replaced, keeping its added time and, for a device, its MAC. A device entry that holds the
  // address with another MAC is another device: it lets go of the address and a new entry is
  // made. Returns the entry.
  TrustedClient& trust(const AddressRange& where, const std::string& name, int64_t now,
                       const std::string& mac = {}, std::optional<uint32_t> uid = {});
  // Removes the entry for exactly this address or range. False when there was none.
  bool forget(const AddressRange& where);
  // The ids of the entries that `which` names: exactly their address or range, their id (a
  // browser's also without the "web-" its entry's id begins with), or their name.
  std::vector<std::string> named(const std::string& which) const;
  // Removes the entry with this id. False when there was none.
  bool forgetId(const std::string& id);

  // The device entries other than `keep` that hold `address` let go of it: their address
  // becomes kNoAddress, and they are found again by their MAC.
  void release(uint32_t address, const TrustedClient* keep);
  // The address of a device entry whose device is not known to be anywhere now.
  static constexpr uint32_t kNoAddress = 0;

  // The device entry recorded for `address`, or null.
  TrustedClient* device(uint32_t address);
  // The device entry recorded with `mac`, or null.
  TrustedClient* deviceWithMac(const std::string& mac);
  // The first range entry holding `address`, or null.
  const TrustedClient* rangeHolding(uint32_t address) const;

  // Until when (seconds since the epoch) the running server trusts the next new client without
  // asking; none: no pairing open.
  std::optional<int64_t> pairingUntil;

 private:
  // `base`, or `base` with "-2", "-3"... when another entry has that id already.
  std::string uniqueId(const std::string& base) const;

  std::vector<TrustedClient> entries_;
};

// The list's file: a key file, one group per entry, written whole and atomically with mode 0600
// (its folder made with 0700 when missing). Reading a missing file gives an empty list.
class ClientListFile {
 public:
  explicit ClientListFile(std::string path) : path_(std::move(path)) {}

  // $XDG_CONFIG_HOME/tidewhisper/clients, or ~/.config/tidewhisper/clients.
  static std::string defaultPath();

  const std::string& path() const { return path_; }
  // False (and `error` set) when the file exists but cannot be read or parsed.
  bool load(ClientList& list, std::string& error) const;
  bool save(const ClientList& list, std::string& error) const;
  // Held around a load, a change and a save, so that a change made meanwhile by another thread
  // or process (the server, the window, the command line) is not written over.
  KeyFileLock lock() const { return KeyFileLock(path_); }
  // Changes with every rewrite of the file; -1 while there is none.
  int64_t stamp() const;

 private:
  std::string path_;
};

// A name as the list keeps it: one line (line breaks, tabs and other control characters become
// spaces) of at most 80 bytes, cut between characters.
std::string oneLineName(const std::string& name);

// One entry as `--clients` prints it, without its line break.
std::string describeClient(const TrustedClient& entry);
// The list as `--clients` prints it: one line per entry.
std::string describeClients(const ClientList& list);

}  // namespace tw
