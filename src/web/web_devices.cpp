/*
 * Keeps what the web door must remember between runs: paired devices in the shared client list,
 * and the pairing key and door switch as short text files. Lookups go through readDevices(), which
 * turns list entries into WebDevice values, and changes go through save(), which turns them back.
 * A change takes the list's lock, reads, edits the copy and saves before letting go, so that two
 * processes cannot undo each other's work. The two small files take no lock: writeFile() replaces
 * them in one step.
 */
#include "web/web_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "access/client_list.h"
#include "platform/crypto.h"
#include "platform/debug_log.h"

namespace tw {
namespace {

constexpr const char* kClientsFile = "clients";
// A web device's entry in the list: its group is named after its id, and it keeps its key.
constexpr const char* kGroupPrefix = "web-";
constexpr const char* kKeyField = "key";
constexpr const char* kPairingFile = "web-pairing";
constexpr const char* kSwitchFile = "web-door";

// Makes every missing folder of `path` with mode 0700.
void makeFolders(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: "/home/a/.config" makes "/home",
  // "/home/a", then the whole path. Results of mkdir are ignored, since a folder that exists also
  // fails; a folder really missing shows when the file in it is opened.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty()) mkdir(part.c_str(), 0700);
    if (slash == std::string::npos) break;
  }
}

}  // namespace

std::string configFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the folder would then depend on where the program
  // was started.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tidewhisper";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/tidewhisper";
}

bool WebDeviceStore::writeFile(const std::string& name, const std::string& text) const {
  makeFolders(folder_);
  const std::string path = folder_ + "/" + name;
  // In the same folder as the target, because rename() replaces a file in one step only within one
  // file system.
  const std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    debugPrintf("Web door: cannot write %s\n", temporary.c_str());
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    // write() may take fewer bytes than it was given, so the loop goes on from `done`.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // close() stands first so that the descriptor is released even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    debugPrintf("Web door: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> WebDeviceStore::readFile(const std::string& name) const {
  std::ifstream in(folder_ + "/" + name);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives an empty string, not nullopt, so callers can tell it from a missing one.
  return text.str();
}

std::vector<WebDevice> WebDeviceStore::devices() const {
  return readDevices().value_or(std::vector<WebDevice>{});
}

std::optional<std::vector<WebDevice>> WebDeviceStore::readDevices() const {
  std::vector<WebDevice> list;
  ClientList clients;
  std::string error;
  if (!listFile().load(clients, error)) {
    debugPrintf("Web door: the trusted-client list cannot be read: %s\n", error.c_str());
    return std::nullopt;
  }
  for (const TrustedClient& entry : clients.entries()) {
    if (entry.kind != kWebKind || !entry.id.starts_with(kGroupPrefix)) continue;
    WebDevice device;
    // "web-3f" gives the id "3f"; save() puts the prefix back.
    device.id = entry.id.substr(std::string_view(kGroupPrefix).size());
    bool keyOk = false;
    for (const auto& [field, value] : entry.extra)
      if (field == kKeyField) keyOk = parseHex(value, device.key);
    // Without a key that parses, an entry cannot serve for a sign-in, so it is not listed.
    if (!keyOk || device.id.empty()) continue;
    device.name = entry.name;
    device.added = static_cast<std::time_t>(entry.added);
    device.lastSeen = static_cast<std::time_t>(entry.lastSeen);
    device.rights = entry.rights;
    list.push_back(device);
  }
  return list;
}

std::optional<WebDevice> WebDeviceStore::find(const std::string& id) const {
  for (const WebDevice& device : devices())
    if (device.id == id) return device;
  return std::nullopt;
}

ClientListFile WebDeviceStore::listFile() const {
  return ClientListFile(folder_ + "/" + kClientsFile);
}

int64_t WebDeviceStore::listStamp() const {
  return listFile().stamp();
}

bool WebDeviceStore::save(const std::vector<WebDevice>& list) {
  makeFolders(folder_);
  ClientListFile file = listFile();
  ClientList clients;
  std::string error;
  // A list that cannot be read is not written over: the handheld's entries are in it.
  if (!file.load(clients, error)) {
    debugPrintf("Web door: the trusted-client list cannot be read: %s\n", error.c_str());
    return false;
  }
  // The web entries are built again from `list`, so a device left out of it is removed here.
  // Entries of other kinds stay and come first.
  std::erase_if(clients.entries(), [](const TrustedClient& e) { return e.kind == kWebKind; });
  for (const WebDevice& d : list) {
    TrustedClient entry;
    entry.id = kGroupPrefix + d.id;
    entry.kind = kWebKind;
    entry.name = oneLineName(d.name);
    entry.added = d.added;
    entry.lastSeen = d.lastSeen;
    entry.rights = d.rights;
    entry.extra.emplace_back(kKeyField, toHex(d.key));
    clients.entries().push_back(entry);
  }
  if (!file.save(clients, error)) {
    debugPrintf("Web door: the trusted-client list cannot be written: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool WebDeviceStore::rangeTrusts(uint32_t address) const {
  ClientList clients;
  std::string error;
  // An unreadable list widens nothing: the address counts as outside every range.
  if (!listFile().load(clients, error)) return false;
  return clients.rangeHolding(address) != nullptr;
}

bool WebDeviceStore::add(const WebDevice& device) {
  // Held until save() has returned; a change made by another process between the read and the
  // write would otherwise be lost.
  const KeyFileLock hold = listFile().lock();
  auto list = devices();
  std::erase_if(list, [&](const WebDevice& d) { return d.id == device.id; });
  list.push_back(device);
  return save(list);
}

bool WebDeviceStore::forget(const std::string& id) {
  const KeyFileLock hold = listFile().lock();
  auto list = devices();
  size_t removed = std::erase_if(list, [&](const WebDevice& d) { return d.id == id; });
  // Nothing is rewritten when no entry matched, so the list's stamp stays as it was.
  return removed > 0 && save(list);
}

void WebDeviceStore::touch(const std::string& id, std::time_t when) {
  const KeyFileLock hold = listFile().lock();
  auto list = devices();
  for (WebDevice& d : list)
    if (d.id == id) d.lastSeen = when;
  (void)save(list);
}

std::optional<PairingKey> WebDeviceStore::pairingKey() const {
  auto text = readFile(kPairingFile);
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  std::string key;
  long long expires = 0;
  PairingKey pairing;
  // The file holds the key in hex, a space and the expiry in seconds. The expiry is handed over
  // unchecked: a key past its time is still returned, and the caller has to compare.
  if (!(fields >> key >> expires) || !parseHex(key, pairing.key)) return std::nullopt;
  pairing.expires = static_cast<std::time_t>(expires);
  return pairing;
}

bool WebDeviceStore::setPairingKey(const PairingKey& key) {
  // The file holds one key, so a new one replaces the key before it.
  return writeFile(kPairingFile, toHex(key.key) + ' ' +
                                     std::to_string(static_cast<long long>(key.expires)) + '\n');
}

void WebDeviceStore::clearPairingKey() {
  unlink((folder_ + "/" + kPairingFile).c_str());
}

bool WebDeviceStore::doorEnabled(bool fallback) const {
  auto text = readFile(kSwitchFile);
  if (!text) return fallback;
  // Only the start is compared, so the newline in "on\n" does no harm. Anything else, an empty
  // file included, means off; `fallback` is for a file that cannot be opened.
  return text->rfind("on", 0) == 0;
}

bool WebDeviceStore::setDoorEnabled(bool enabled) {
  return writeFile(kSwitchFile, enabled ? "on\n" : "off\n");
}

}  // namespace tw
