#pragma once

#include <ctime>
#include <string>

#include "platform/crypto.h"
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
// A page may pair by the pairing key's short code instead (pairing_code.h): an exchange over the
// code gives both sides a key k, which then pairs as the pairing key does (the MAC and the
// device key under k). The door allows kCodeTries exchanges per pairing key in all, from
// whatever address: each one begun counts until it proves the code, and the code of a key that
// has used them up is refused, even when it is right, until a new key makes a new code. With 40
// bits of code that is a chance of 5 in 2^40 (about 1 in 220 billion) per code for a guesser.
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
    int codeTriesLeft = -1;       // kRefused by code: the exchanges the code has left
    // kRefused by code: the first refusal since the current key's code used up its exchanges
    // (once per key), so that whoever shows the code can stop showing it as valid.
    bool codeSpent = false;
  };
  // The first step of a pairing by code: the door's half (B) and the key k both sides now hold,
  // or a refusal (`refused.reason`, and the tries left).
  struct CodeStep {
    bool ok = false;
    std::string doorHalf;
    Sha256Digest key{};
    Result refused;
  };
  static constexpr int kCodeTries = 5;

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
  // The page's half `pageHalf` (A) of an exchange over the current pairing key's code; counted.
  CodeStep beginCode(const std::string& nonce, const std::string& pageHalf, std::time_t now);
  // The page proves the key of that exchange: it becomes a new device as by pair().
  Result pairByCode(const std::string& nonce, const Sha256Digest& key, const std::string& mac,
                    const std::string& name, std::time_t now);

  // A known device signs in with its own key.
  Result signIn(const std::string& nonce, const std::string& deviceId, const std::string& mac,
                std::time_t now);

 private:
  Result addDevice(const DeviceKey& key, const std::string& name, std::time_t now);
  // Marks `refused` as the code's first refusal with no exchanges left, when it is.
  void noteSpent(Result& refused);

  WebDeviceStore& store_;
  // The exchanges begun over the code of pairing key `codeOf_`.
  WebKey codeOf_{};
  int codeTries_ = 0;
  bool spentTold_ = false;  // a refusal of codeOf_'s code has said it is spent
};

}  // namespace tw
