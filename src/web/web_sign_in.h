#pragma once

#include <ctime>
#include <string>

#include "web/web_devices.h"

namespace tw {

// The challenge and response by which a page proves that it holds a key, without sending it:
// the server gives each socket a fresh nonce; the page answers with HMAC-SHA256 under its key.
//
//   pairing:  mac = HMAC(pairing key, "pair:" + nonce)
//             the device key is then HMAC(pairing key, "device:" + nonce), computed on both
//             sides, so it never crosses the network either
//   sign-in:  mac = HMAC(device key, "signin:" + nonce)
//
// Keys, nonces and MACs travel as lower-case hex. Runs on the web door's thread.
class WebSignIn {
 public:
  enum class Outcome { kPaired, kSignedIn, kRefused };
  struct Result {
    Outcome outcome = Outcome::kRefused;
    std::string deviceId;         // kPaired, kSignedIn
    std::string reason;           // kRefused: for the debug line and the page
    bool unknownDevice = false;   // kRefused: the device is not (or no longer) listed
    bool listUnreadable = false;  // kRefused: the list could not be read; the device may be in it
  };

  explicit WebSignIn(WebDeviceStore& store) : store_(store) {}

  // 32 random bytes as hex; empty when the system's random source failed.
  static std::string makeNonce();
  // A fresh pairing key valid until `expires`, written to the store.
  static std::optional<PairingKey> makePairingKey(WebDeviceStore& store, std::time_t expires);

  static std::string pairingMac(const WebKey& key, const std::string& nonce);
  static DeviceKey deviceKey(const WebKey& key, const std::string& nonce);
  static std::string signInMac(const DeviceKey& key, const std::string& nonce);

  // A page that holds the current pairing key becomes a new device named `name`; the key is
  // used up.
  Result pair(const std::string& nonce, const std::string& mac, const std::string& name,
              std::time_t now);
  // A known device signs in with its own key.
  Result signIn(const std::string& nonce, const std::string& deviceId, const std::string& mac,
                std::time_t now);

 private:
  WebDeviceStore& store_;
};

}  // namespace tw
