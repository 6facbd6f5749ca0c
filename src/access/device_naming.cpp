/*
 * Finds a name to show for a device without holding up the caller. start() returns a lookup object
 * at once and a detached thread fills it in two steps: first a name made from the maker of the
 * network card, then a host name if one is found. The owner may read name() at any time and is
 * woken once, when the second step is done. A mutex guards the name and the done flag, and
 * whichever side lets go last frees the object.
 */
#include "access/device_naming.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

#include "access/client_list.h"
#include "platform/sockets.h"

namespace tw {
namespace {

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Control characters turn into spaces before trimming, so those at the ends vanish too. The root
// dot of a DNS name goes as well: "phone.lan." becomes "phone.lan".
std::string hostName(std::string name) {
  name = trimmed(oneLineName(name));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// What the lookup's thread and its owner share; the thread may end after the owner let go.
class SharedLookup : public DeviceNaming::Lookup {
 public:
  SharedLookup() : wake_(openWakeEvent()) {}
  ~SharedLookup() override {
    if (wake_ >= 0) closeWakeEvent(wake_);
  }
  int wakeHandle() const override { return wake_; }
  bool done() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return done_;
  }
  std::string name() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return name_;
  }
  void found(const std::string& name, bool done) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      name_ = name;
      done_ = done;
    }
    // Signalled after the result is stored, so a woken owner finds done() true and the final name
    // in place.
    if (done && wake_ >= 0) signalWakeEvent(wake_);
  }

 private:
  const int wake_;
  mutable std::mutex lock_;
  std::string name_;
  bool done_ = false;
};

}  // namespace

// "a4:bb:cc:01:02:03" is looked up as "A4-BB-CC". An address starting with "aa" has the 0x02 bit
// set, was not assigned by a maker, and gives an empty name, as does a table that cannot be
// opened.
std::string makerOf(const std::string& mac, const std::string& table) {
  // "aa:bb:cc:..." with the locally administered bit (0x02 of the first octet) clear.
  if (mac.size() < 8 || mac[2] != ':' || mac[5] != ':') return {};
  std::string key;
  for (size_t i = 0; i < 8; ++i) {
    const char c = mac[i];
    if (i == 2 || i == 5) {
      key += '-';
      continue;
    }
    // Checking each digit here also keeps std::stoi below from throwing.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (std::stoi(key.substr(0, 2), nullptr, 16) & 0x02) return {};
  // Its lines: "AA-BB-CC   (hex)<tabs>Maker name".
  std::ifstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) != 0) continue;
    const size_t hex = line.find("(hex)", key.size());
    if (hex == std::string::npos || !trimmed(line.substr(key.size(), hex - key.size())).empty())
      continue;
    return trimmed(oneLineName(line.substr(hex + 5)));
  }
  return {};
}

// Each candidate is cleaned before it is tested, so a host name of only dots or blanks falls
// through to the next.
std::string deviceName(const FoundPeerNames& found, const std::string& maker) {
  if (std::string dns = hostName(found.dns); !dns.empty()) return dns;
  if (std::string link = hostName(found.link); !link.empty()) return link;
  if (std::string made = trimmed(oneLineName(maker)); !made.empty())
    return oneLineName("Device by " + made);
  return {};
}

std::shared_ptr<DeviceNaming::Lookup> DeviceNaming::start(uint32_t address,
                                                          const std::string& mac) const {
  auto lookup = std::make_shared<SharedLookup>();
  // The thread may outlive this object, so it captures what it needs by value and not `this`.
  std::thread([lookup, peerNames = peerNames_, table = makerTable_, address, mac] {
    // The maker first: it is at hand in a moment, and stands if the host names come too late.
    const std::string maker = makerOf(mac, table);
    lookup->found(deviceName({}, maker), false);
    const FoundPeerNames names =
        peerNames ? peerNames->lookUp(address, kHostNameBound) : FoundPeerNames{};
    lookup->found(deviceName(names, maker), true);
  }).detach();
  return lookup;
}

}  // namespace tw
