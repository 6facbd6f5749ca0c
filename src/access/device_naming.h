#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/peer_names.h"

namespace tw {

// The table of MAC prefixes and their makers that Debian's ieee-data installs.
constexpr const char* kMakerTable = "/usr/share/ieee-data/oui.txt";

// The organisation that `table` lists for the first three octets of `mac` ("aa:bb:cc:dd:ee:ff");
// empty when the table does not know them or cannot be read, and for a locally administered MAC
// (the private address a phone makes up for each network), which no maker stands behind.
std::string makerOf(const std::string& mac, const std::string& table);

// The name a new device is shown and kept under, as well as this PC can tell: the name the
// network's DNS gives its address, else the one it answers to on the local link, else
// "Device by <maker>"; empty when none is known. One line, without a final dot.
std::string deviceName(const FoundPeerNames& found, const std::string& maker);

// Finds new devices' names off the calling thread: the host-name lookups may take seconds to
// fail, and the control server thread must go on watching its sockets meanwhile.
class DeviceNaming {
 public:
  // How long the host names are awaited.
  static constexpr std::chrono::milliseconds kHostNameBound{1500};

  DeviceNaming(std::shared_ptr<PeerNames> peerNames, std::string makerTable = kMakerTable)
      : peerNames_(std::move(peerNames)), makerTable_(std::move(makerTable)) {}

  // One lookup under way. Its wake handle (a socket wait sees it) is ready once the name is in.
  class Lookup {
   public:
    virtual ~Lookup() = default;
    virtual int wakeHandle() const = 0;
    virtual bool done() const = 0;
    // The best name found so far: the maker's, until the host names are in.
    virtual std::string name() const = 0;
  };

  // Starts finding the name of the device at `address` (network byte order) with `mac` (empty
  // when unknown) on a thread of its own, which ends by itself within about kHostNameBound.
  std::shared_ptr<Lookup> start(uint32_t address, const std::string& mac) const;

 private:
  std::shared_ptr<PeerNames> peerNames_;
  std::string makerTable_;
};

}  // namespace tw
