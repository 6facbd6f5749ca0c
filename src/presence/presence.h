#pragma once

#include <memory>

#include "core/server_state.h"
#include "platform/dialog.h"
#include "platform/dns_service.h"
#include "presence/adapter_table.h"
#include "presence/address_follower.h"
#include "presence/local_address.h"
#include "presence/presence_announcer.h"
#include "presence/sel_ip.h"

namespace tw {

// Choices the front end passes to presence.
struct PresenceOptions {
  int adapter = -1;  // entry of the adapter table to use when several qualify; -1: the first
  // The adapter chooser of a front end with windows; null: the headless choice by `adapter`.
  // Not owned; it outlives the Presence.
  AdapterChooser* chooser = nullptr;
};

// How the server makes itself findable: the local address, the SSDP announcements and the DNS-SD
// registration. Every call runs on the user-interface thread.
class Presence {
 public:
  Presence(ServerState& state, Dialog& dialog, const PresenceOptions& options);
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  bool selectLocalAddress();  // false stops start-up
  bool startAnnouncer();      // false stops start-up
  // Every 500 ms on the user-interface thread: follows a change of the host's addresses, then
  // announces.
  void onTimer();
  void registerService();  // outcome not examined

 private:
  ServerState& state_;
  Dialog& dialog_;
  PresenceOptions options_;
  HeadlessAdapterChooser headlessChooser_;
  SystemHostNames hostNames_;
  AdapterTable adapterTable_;
  PresenceAnnouncer announcer_;
  AddressFollower follower_;
  std::unique_ptr<DnsService> dnsService_;
  DnsServiceRef serviceRef_;  // held for the life of the process
};

}  // namespace tw
