#include "web/web_commands.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "access/address_range.h"
#include "platform/crypto.h"
#include "web/pairing_code.h"
#include "web/qr_code.h"
#include "web/request_checks.h"
#include "web/web_door.h"
#include "web/web_sign_in.h"

namespace tw {
namespace {

void printPairing(const std::string& address, const std::string& code) {
  std::printf("Open this address on a phone on the same network, or scan the code:\n%s\n\n%s",
              address.c_str(), qrTerminalText(makeQrCode(address)).c_str());
  // For a phone without a camera: the page at http://<this PC>:17770/ takes it typed in.
  std::printf("Pairing code: %s\n", code.c_str());
  std::fflush(stdout);
}

// Without a running server's announced address: this host's first IPv4 address that is not
// loopback.
std::string firstAddress() {
  for (const InterfaceAddress& a : HostIdentity::ofThisHost().interfaces) {
    if ((ntohl(a.address) >> 24) == 127) continue;
    return addressText(a.address);
  }
  return "127.0.0.1";
}

}  // namespace

FrontDoorFactory webDoorFactory(bool always) {
  return [always](const DoorParts& parts) -> std::unique_ptr<FrontDoor> {
    auto door = std::make_unique<WebDoor>(parts, configFolder());
    if (always) {
      if (!door->setOpen(true)) return door;
      WebDoor* made = door.get();
      auto showKey = [made] {
        std::string address = made->pairingAddress(std::time(nullptr) + WebDoor::kPairingSeconds);
        if (!address.empty()) printPairing(address, made->pairingCode());
      };
      showKey();
      // Each key pairs one browser; the next one is shown once it is used.
      door->pairingUsed = showKey;
      // No new key for it: that would give whoever typed the wrong codes more tries.
      door->pairingCodeSpent = [] {
        // Not a "Pairing code: " line: whatever reads the codes off the terminal takes those.
        std::printf(
            "The pairing code above is spent after too many wrong tries; its address and QR "
            "code still pair a phone.\n");
        std::fflush(stdout);
      };
    } else if (door->store().doorEnabled(false)) {
      door->setOpen(true);
    }
    return door;
  };
}

bool webDoorRemembered() {
  return WebDeviceStore(configFolder()).doorEnabled(false);
}

int runWebPair() {
  WebDeviceStore store(configFolder());
  if (!store.doorEnabled(false)) {
    if (!store.setDoorEnabled(true)) {
      std::fprintf(stderr, "tidewhisper: cannot write the web door's switch to %s\n",
                   store.folder().c_str());
      return 1;
    }
    std::printf(
        "The web door is now on; a server that runs without it opens it at its next start.\n");
  }
  auto pairing = WebSignIn::makePairingKey(store, std::time(nullptr) + WebDoor::kPairingSeconds);
  if (!pairing) {
    std::fprintf(stderr, "tidewhisper: cannot write a pairing key to %s\n", store.folder().c_str());
    return 1;
  }
  printPairing(
      "http://" + firstAddress() + ":" + std::to_string(kWebPort) + "/#k=" + toHex(pairing->key),
      pairing_code::shown(pairing_code::codeOf(pairing->key)));
  return 0;
}

}  // namespace tw
