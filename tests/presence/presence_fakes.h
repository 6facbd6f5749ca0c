#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helpers/temp_folder.h"
#include "platform/dns_service.h"
#include "platform/sockets.h"
#include "presence/adapter_table.h"
#include "presence/local_address.h"
#include "presence/sel_ip.h"

namespace tw::test {

inline uint32_t ipv4(const char* text) {
  return parseIpv4(text).value_or(0);
}

// A folder laid out like /sys/class/net, removed with the object.
class FakeSysfs {
 public:
  FakeSysfs() : root_(folder_.path()) {}

  // An interface folder with its `type` file and, if asked, a `wireless` or `phy80211` entry.
  void add(const std::string& name, int type, const std::string& wirelessEntry = "") {
    std::filesystem::create_directories(root_ + "/" + name);
    write(name + "/type", std::to_string(type) + "\n");
    if (!wirelessEntry.empty())
      std::filesystem::create_directories(root_ + "/" + name + "/" + wirelessEntry);
  }
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(
        std::filesystem::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative) << text;
  }
  const std::string& root() const { return root_; }

 private:
  TempFolder folder_;
  std::string root_;
};

// Hands out a fixed interface list, or fails.
inline InterfaceLister fixedInterfaces(std::vector<HostInterface> list, bool ok = true) {
  return [list = std::move(list), ok](std::vector<HostInterface>& out) {
    out = list;
    return ok;
  };
}

class FakeHostNames : public HostNames {
 public:
  std::string name = "office-pc";
  bool nameReadable = true;
  bool nameResolves = true;
  mutable std::string lookedUp;

  bool hostName(char* buffer, size_t size) const override {
    if (!nameReadable || name.size() >= size) return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
  }
  bool resolves(const char* hostName) const override {
    lookedUp = hostName;
    return nameResolves;
  }
};

// Stands for a user at the chooser: picks `pick` (or leaves the list alone when -1) and keeps
// the lines it was shown.
class ScriptedChooser : public AdapterChooser {
 public:
  explicit ScriptedChooser(int pick = -1) : pick_(pick) {}
  void runModal(SelIP& dialog) override {
    ++runs;
    shown = dialog.lines();
    if (pick_ >= 0) dialog.onSelChange(pick_);
  }
  int runs = 0;
  std::vector<std::string> shown;

 private:
  int pick_;
};

// Records each registration as the library would receive it.
class FakeDnsService : public DnsService {
 public:
  struct Call {
    std::string name, type, domain;
    bool hasHost = false;
    std::string host;
    uint16_t port = 0;
    std::vector<uint8_t> txt;
  };
  int32_t result = 0;
  std::vector<Call> calls;

  int32_t registerService(DnsServiceRef& ref, const char* name, const char* type,
                          const char* domain, const char* host, uint16_t port, uint16_t txtLength,
                          const void* txt) override {
    Call call{name, type, domain, host != nullptr, host ? host : "", port, {}};
    const auto* bytes = static_cast<const uint8_t*>(txt);
    call.txt.assign(bytes, bytes + txtLength);
    calls.push_back(call);
    if (result == 0) ref = std::make_unique<DnsRegistration>();
    return result;
  }
};

// A UDP socket on 127.0.0.1 that stands for the SSDP group in tests.
class Receiver {
 public:
  Receiver() : fd_(openUdpSocket()) {
    (void)bindSocket(fd_, Ipv4Endpoint{hostToNetwork32(0x7F000001), 0});
    (void)localEndpointOf(fd_, address_);
  }
  ~Receiver() { closeSocket(fd_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Ipv4Endpoint address() const { return address_; }

  // Every datagram that has arrived; the sends are done by the time this is called.
  std::vector<std::string> drain(Ipv4Endpoint* from = nullptr) {
    std::vector<std::string> got;
    SocketWait wait{fd_};
    while (waitReadable(&wait, 1, 100) > 0) {
      char buffer[2048];
      Ipv4Endpoint source;
      long n = receiveFrom(fd_, buffer, sizeof(buffer), source);
      if (n < 0) break;
      if (from) *from = source;
      got.emplace_back(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  Ipv4Endpoint address_{};
};

}  // namespace tw::test
