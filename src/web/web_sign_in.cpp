#include "web/web_sign_in.h"

#include <algorithm>
#include <array>
#include <span>

#include "platform/crypto.h"

namespace tw {
namespace {

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool macMatches(const Sha256Digest& expected, const std::string& given) {
  Sha256Digest parsed{};
  if (!parseHex(given, parsed)) return false;
  return sameBytes(expected, parsed);
}

WebSignIn::Result refused(const char* reason) {
  return {WebSignIn::Outcome::kRefused, {}, reason};
}

}  // namespace

std::string WebSignIn::makeNonce() {
  std::array<uint8_t, 32> nonce{};
  if (!fillRandom(nonce)) return {};
  return toHex(nonce);
}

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
  if (!pairing || pairing->expires <= now) return refused("no pairing key is valid now");
  if (!macMatches(hmacSha256(pairing->key, bytesOf("pair:" + nonce)), mac))
    return refused("wrong pairing key");
  std::array<uint8_t, 8> id{};
  if (!fillRandom(id)) return refused("no random source");
  WebDevice device;
  device.id = toHex(id);
  device.key = deviceKey(pairing->key, nonce);
  device.name = name.empty() ? "Web browser" : name;
  device.added = device.lastSeen = now;
  if (!store_.add(device)) return refused("the device list cannot be written");
  // A pairing key pairs one browser: a copy of its address (a browser's history, a photo of the
  // code) is worth nothing afterwards.
  store_.clearPairingKey();
  return {Outcome::kPaired, device.id, {}};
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
  store_.touch(deviceId, now);
  return {Outcome::kSignedIn, deviceId, {}};
}

}  // namespace tw
