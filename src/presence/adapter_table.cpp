#include "presence/adapter_table.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/debug_log.h"
#include "platform/sockets.h"

namespace tw {
namespace {

constexpr int kArphrdEther = 1;

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// The value of `key` in a udev database record ("E:KEY=value" lines), or "".
std::string udevProperty(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string prefix = "E:" + key + "=", line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return {};
}

// Copies `text` into `field`, cut so that it fits with its terminator; a cut never splits a
// UTF-8 character.
template <size_t N>
void copyCut(std::array<char, N>& field, const std::string& text) {
  size_t length = std::min(text.size(), N - 1);
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field.data(), text.data(), length);
  field[length] = '\0';
}

}  // namespace

AdapterTable::AdapterTable(std::string sysfsRoot, std::string udevDataRoot, InterfaceLister lister)
    : sysfsRoot_(std::move(sysfsRoot)),
      udevDataRoot_(std::move(udevDataRoot)),
      lister_(std::move(lister)) {}

bool AdapterTable::qualifies(const HostInterface& host) const {
  if (host.kind != HostInterface::Kind::kUnknown)
    return host.kind == HostInterface::Kind::kEthernet ||
           host.kind == HostInterface::Kind::kWireless;
  std::string folder = sysfsRoot_ + "/" + host.name;
  if (exists(folder + "/wireless") || exists(folder + "/phy80211")) return true;
  std::string type = firstLine(folder + "/type");
  return !type.empty() && std::strtol(type.c_str(), nullptr, 10) == kArphrdEther;
}

std::string AdapterTable::describe(const HostInterface& host) const {
  if (!host.description.empty()) return host.name + " - " + host.description;
  std::string model =
      udevProperty(udevDataRoot_ + "/n" + std::to_string(host.index), "ID_MODEL_FROM_DATABASE");
  if (model.empty()) {
    // USB adapters name their product on the USB device, the parent of the interface's device.
    std::string device = sysfsRoot_ + "/" + host.name + "/device";
    model = firstLine(device + "/product");
    if (model.empty()) model = firstLine(device + "/../product");
  }
  return model.empty() ? host.name : host.name + " - " + model;
}

void AdapterTable::build(bool quiet) {
  count_ = 0;
  entries_ = {};
  std::vector<HostInterface> hosts;
  if (!lister_(hosts)) return;
  std::stable_sort(hosts.begin(), hosts.end(), [](const HostInterface& a, const HostInterface& b) {
    return a.index < b.index;
  });

  for (const HostInterface& host : hosts) {
    if (count_ == kMaxEntries) break;
    const std::string text = ipv4Text(host.firstAddress);
    if (text.empty() || text == "0.0.0.0") continue;
    if (!qualifies(host)) continue;

    AdapterEntry& entry = entries_[static_cast<size_t>(count_)];
    copyCut(entry.description, describe(host));
    copyCut(entry.addressText, text);
    entry.address = host.firstAddress;
    entry.name = host.name;
    ++count_;
    if (!quiet) debugPrintf("[%s] [%s] \n", entry.description.data(), entry.addressText.data());
  }
}

}  // namespace tw
