#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host_interfaces.h"

namespace tw {

// Fills `out` with the host's interfaces, in any order. False when the host cannot be asked.
using InterfaceLister = std::function<bool(std::vector<HostInterface>& out)>;

// One adapter that the server can stand for.
struct AdapterEntry {
  std::array<char, 128> description{};  // interface name, then the device's model if known
  std::array<char, 64> addressText{};   // dotted form, at most 15 characters
  uint32_t address = 0;                 // the same address, network byte order
  std::string name;                     // the kernel's interface name, to find it again
};

// The host's wired and wireless adapters that have an IPv4 address, in the kernel's interface
// index order, at most 16. Filled once on the user-interface thread at start-up and only read
// afterwards.
//
// An interface qualifies when it is wireless (its sysfs folder has `wireless` or `phy80211`) or
// of Ethernet type (`type` 1); loopback, tunnels, PPP and other kinds are left out. Only the
// interface's first IPv4 address counts: one without an address stands for "0.0.0.0" and is
// skipped.
class AdapterTable {
 public:
  static constexpr int kMaxEntries = 16;

  // `sysfsRoot` is the folder with one subfolder per interface (/sys/class/net), `udevDataRoot`
  // the udev database (/run/udev/data) that may name a device's model.
  explicit AdapterTable(std::string sysfsRoot = "/sys/class/net",
                        std::string udevDataRoot = "/run/udev/data",
                        InterfaceLister lister = listHostInterfaces);

  // Empties the table and fills it again; a failed query leaves it empty. Writes the debug line
  // "[description] [address] " for each entry unless `quiet` (the checks of a running server).
  void build(bool quiet = false);

  int count() const { return count_; }
  const AdapterEntry& entry(int index) const { return entries_[static_cast<size_t>(index)]; }

  // Whether `host` is a wired or wireless adapter: by the kind its lister gave, else by sysfs.
  bool qualifies(const HostInterface& host) const;

 private:
  std::string describe(const HostInterface& host) const;

  std::string sysfsRoot_;
  std::string udevDataRoot_;
  InterfaceLister lister_;
  int count_ = 0;
  std::array<AdapterEntry, kMaxEntries> entries_{};
};

}  // namespace tw
