#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "access/client_list.h"

namespace tw {

using WebKey = std::array<uint8_t, 16>;     // a pairing key: 128 random bits
using DeviceKey = std::array<uint8_t, 32>;  // a device's own key

// One browser that has paired: its id (given at pairing), its key, a name for people, when it
// was added and last signed in.
struct WebDevice {
  std::string id;
  DeviceKey key{};
  std::string name;
  std::time_t added = 0;
  std::time_t lastSeen = 0;
  DeviceRights rights;  // what it may do: its entry's rights, every one unless it says otherwise
};

// The pairing key and until when it is valid.
struct PairingKey {
  WebKey key{};
  std::time_t expires = 0;
};

// The config folder: $XDG_CONFIG_HOME/tidewhisper, else ~/.config/tidewhisper.
std::string configFolder();

// The web devices, the current pairing key and the door's on/off switch, in the config folder.
// The devices are entries of the trusted-client list (`clients`) of their own kind, "web",
// beside the handheld's addresses and ranges; the pairing key and the switch are small files of
// their own. Every file is mode 0600 and written whole to a temporary file that is then renamed
// over the old one. Every read goes to the files afresh, so that a pairing key made by another
// process (`--web-pair`) or a device forgotten by one is seen at the next sign-in. One thread
// (the web door's) uses an instance.
class WebDeviceStore {
 public:
  static constexpr const char* kWebKind = "web";

  explicit WebDeviceStore(std::string folder) : folder_(std::move(folder)) {}

  // The devices listed; none when the list cannot be read.
  std::vector<WebDevice> devices() const;
  // The devices listed, or nothing at all when the list exists but cannot be read (it does not
  // parse, or cannot be opened): callers that decide whether a device is still trusted must not
  // take that for "not listed".
  std::optional<std::vector<WebDevice>> readDevices() const;
  // The device, when it is listed and the list could be read.
  std::optional<WebDevice> find(const std::string& id) const;
  // Changes with every rewrite of the list; -1 while there is none.
  int64_t listStamp() const;
  // Adds (or replaces) `device`. False when the list could not be written.
  bool add(const WebDevice& device);
  // Removes the device; false when it was not listed or the list could not be written.
  bool forget(const std::string& id);
  // Records a sign-in.
  void touch(const std::string& id, std::time_t when);
  // Whether a range of the trusted-client list holds `address` (network byte order): such a
  // range widens where devices may connect from, for the web door as for the handheld's port.
  bool rangeTrusts(uint32_t address) const;

  std::optional<PairingKey> pairingKey() const;
  bool setPairingKey(const PairingKey& key);
  void clearPairingKey();

  // The door's switch as the user last set it; `fallback` when never set.
  bool doorEnabled(bool fallback) const;
  bool setDoorEnabled(bool enabled);

  const std::string& folder() const { return folder_; }

 private:
  bool writeFile(const std::string& name, const std::string& text) const;
  std::optional<std::string> readFile(const std::string& name) const;
  // Rewrites the list's web entries as `devices`, leaving every other entry as it was. The
  // caller holds the list's lock from its read.
  bool save(const std::vector<WebDevice>& devices);
  ClientListFile listFile() const;

  std::string folder_;
};

}  // namespace tw
