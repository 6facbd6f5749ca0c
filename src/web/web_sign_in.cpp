/*
 * Checks a page's proof that it holds a key and turns it into a new device or a signed-in one. The
 * proof is an HMAC over a nonce, computed again here from the key in the store and compared.
 * Pairing by the key itself takes one call, while pairing by code takes two: beginCode yields a
 * key, which the caller hands back to pairByCode with the page's MAC. Both routes end in addDevice
 * and then use up the pairing key. Only the code route keeps state between calls: the pairing key
 * its count belongs to, the exchanges begun, and whether the code has been reported spent.
 */
#include "web/web_sign_in.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/crypto.h"
#include "web/pairing_code.h"

namespace tw {
namespace {

// The span borrows the string's bytes. The temporaries passed here live until the end of the full
// expression, long enough for the HMAC call around them.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Text that does not parse as hex counts as a mismatch, so callers have a single failure to
// handle.
bool macMatches(const Sha256Digest& expected, const std::string& given) {
  Sha256Digest parsed{};
  if (!parseHex(given, parsed)) return false;
  return sameBytes(expected, parsed);
}

WebSignIn::Result refused(const char* reason) {
  return {WebSignIn::Outcome::kRefused, {}, reason};
}

}  // namespace

// The empty string returned on failure is what pair, beginCode and signIn refuse as "no
// challenge".
std::string WebSignIn::makeNonce() {
  std::array<uint8_t, 32> nonce{};
  if (!fillRandom(nonce)) return {};
  return toHex(nonce);
}

// The key is handed out only once the store has taken it, since pairing checks against the stored
// one.
std::optional<PairingKey> WebSignIn::makePairingKey(WebDeviceStore& store, std::time_t expires) {
  PairingKey pairing;
  if (!fillRandom(pairing.key)) return std::nullopt;
  pairing.expires = expires;
  if (!store.setPairingKey(pairing)) return std::nullopt;
  return pairing;
}

std::string WebSignIn::pairingMac(const WebKey& key, const std::string& nonce) {
  return toHex(hmacSha256(key, bytesOf("pair:" + nonce)));
}

DeviceKey WebSignIn::deviceKey(const WebKey& key, const std::string& nonce) {
  return hmacSha256(key, bytesOf("device:" + nonce));
}

std::string WebSignIn::signInMac(const DeviceKey& key, const std::string& nonce) {
  return toHex(hmacSha256(key, bytesOf("signin:" + nonce)));
}

WebSignIn::Result WebSignIn::pair(const std::string& nonce, const std::string& mac,
                                  const std::string& name, std::time_t now) {
  if (nonce.empty()) return refused("no challenge");
  auto pairing = store_.pairingKey();
  // The expiry second itself is too late: with expires = 1000, a call at 999 passes and one at
  // 1000 is refused.
  if (!pairing || pairing->expires <= now) return refused("no pairing key is valid now");
  if (!macMatches(hmacSha256(pairing->key, bytesOf("pair:" + nonce)), mac))
    return refused("wrong pairing key");
  // The device is added before the key is cleared, so when the list cannot be written the page can
  // try again with the same key.
  Result result = addDevice(deviceKey(pairing->key, nonce), name, now);
  // A pairing key pairs one browser: a copy of its address (a browser's history, a photo of the
  // code) is worth nothing afterwards.
  if (result.outcome == Outcome::kPaired) store_.clearPairingKey();
  return result;
}

WebSignIn::Result WebSignIn::addDevice(const DeviceKey& key, const std::string& name,
                                       std::time_t now) {
  std::array<uint8_t, 8> id{};
  if (!fillRandom(id)) return refused("no random source");
  WebDevice device;
  device.id = toHex(id);
  device.key = key;
  device.name = name.empty() ? "Web browser" : name;
  device.added = device.lastSeen = now;
  if (!store_.add(device)) return refused("the device list cannot be written");
  return {Outcome::kPaired, device.id, {}};
}

WebSignIn::CodeStep WebSignIn::beginCode(const std::string& nonce, const std::string& pageHalf,
                                         std::time_t now) {
  CodeStep step;
  if (nonce.empty()) {
    step.refused = refused("no challenge");
    return step;
  }
  auto pairing = store_.pairingKey();
  if (!pairing || pairing->expires <= now) {
    step.refused = refused("no pairing code is valid now");
    return step;
  }
  // A new key, a new code: its count starts again.
  if (!sameBytes(pairing->key, codeOf_)) {
    codeOf_ = pairing->key;
    codeTries_ = 0;
    spentTold_ = false;
  }
  // With five tries, the fifth exchange passes here at a count of 4 and raises it to 5; the sixth
  // finds 5 and is refused.
  if (codeTries_ >= kCodeTries) {
    step.refused = refused("too many wrong pairing codes");
    step.refused.codeTriesLeft = 0;
    noteSpent(step.refused);
    return step;
  }
  // Counted before anything below can fail, so an exchange that is abandoned or fails still uses
  // up a try.
  ++codeTries_;
  const std::string code = pairing_code::codeOf(pairing->key);
  const auto half = pairing_code::makeHalf(code);
  if (!half) {
    step.refused = refused("no random source");
    return step;
  }
  const auto key = pairing_code::sharedKey(*half, pageHalf, nonce, pageHalf, half->shared);
  if (!key) {
    step.refused = refused("wrong pairing code");
    step.refused.codeTriesLeft = kCodeTries - codeTries_;
    noteSpent(step.refused);
    return step;
  }
  // Nothing is proved yet: the try stays counted until pairByCode accepts a MAC made with this
  // key.
  step.ok = true;
  step.doorHalf = half->shared;
  step.key = *key;
  return step;
}

WebSignIn::Result WebSignIn::pairByCode(const std::string& nonce, const Sha256Digest& key,
                                        const std::string& mac, const std::string& name,
                                        std::time_t now) {
  auto pairing = store_.pairingKey();
  // Another browser paired meanwhile, or the key ran out or was replaced.
  if (!pairing || pairing->expires <= now || !sameBytes(pairing->key, codeOf_))
    return refused("no pairing code is valid now");
  if (!macMatches(hmacSha256(key, bytesOf("pair:" + nonce)), mac)) {
    Result result = refused("wrong pairing code");
    // Exchanges still under way are counted too: if three have begun and this one is wrong, 2 are
    // left, whatever becomes of the others.
    result.codeTriesLeft = kCodeTries - codeTries_;
    noteSpent(result);
    return result;
  }
  Result result = addDevice(hmacSha256(key, bytesOf("device:" + nonce)), name, now);
  if (result.outcome == Outcome::kPaired) {
    store_.clearPairingKey();
    codeTries_ = 0;
  }
  return result;
}

// Callers set codeTriesLeft first; at its default of -1 this does nothing.
void WebSignIn::noteSpent(Result& refused) {
  // The first refusal that leaves the code no exchange: the last wrong one, or one begun while
  // the others are all under way.
  if (refused.codeTriesLeft != 0 || spentTold_) return;
  spentTold_ = true;
  refused.codeSpent = true;
}

WebSignIn::Result WebSignIn::signIn(const std::string& nonce, const std::string& deviceId,
                                    const std::string& mac, std::time_t now) {
  if (nonce.empty()) return refused("no challenge");
  const auto devices = store_.readDevices();
  if (!devices) {
    Result result = refused("the device list cannot be read");
    result.listUnreadable = true;
    return result;
  }
  const auto device = std::find_if(devices->begin(), devices->end(),
                                   [&](const WebDevice& d) { return d.id == deviceId; });
  if (device == devices->end()) {
    Result result = refused("unknown device");
    result.unknownDevice = true;
    return result;
  }
  if (!macMatches(hmacSha256(device->key, bytesOf("signin:" + nonce)), mac))
    return refused("wrong device key");
  // Reached only after the MAC matched, so a failed attempt does not change when the device was
  // last seen.
  store_.touch(deviceId, now);
  return {Outcome::kSignedIn, deviceId, {}};
}

}  // namespace tw
