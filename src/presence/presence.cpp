#include "presence/presence.h"

#include "presence/service_registration.h"

namespace tw {
namespace {

constexpr const char* kServiceName = "Tidewhisper";
constexpr const char* kServiceType = "_afpovertcp._tcp";
constexpr const char* kServiceDomain = ".";
constexpr const char* kServicePort = "17769";

}  // namespace

Presence::Presence(ServerState& state, Dialog& dialog, const PresenceOptions& options)
    : state_(state),
      dialog_(dialog),
      options_(options),
      headlessChooser_(options.adapter),
      announcer_(state),
      follower_(state, announcer_),
      dnsService_(makeDnsService()) {}

Presence::~Presence() = default;

bool Presence::selectLocalAddress() {
  AdapterChooser& chooser = options_.chooser != nullptr ? *options_.chooser : headlessChooser_;
  return tw::selectLocalAddress(state_, dialog_, adapterTable_, chooser, hostNames_);
}

bool Presence::startAnnouncer() {
  if (!announcer_.start()) return false;
  follower_.settled(adapterTable_);
  return true;
}

void Presence::onTimer() {
  follower_.check();
  announcer_.onTimer();
}

void Presence::registerService() {
  ServiceRegistration registration(*dnsService_);
  registration.registerService(serviceRef_, kServiceName, kServiceType, kServiceDomain, nullptr,
                               kServicePort, 0, nullptr);
}

}  // namespace tw
