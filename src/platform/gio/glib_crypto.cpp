/*
 * Computes message authentication codes with GLib, draws random bytes from the kernel, and
 * converts and compares byte strings. The functions share no state and write only to their results
 * or the caller's span.
 */
#include <glib.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/crypto.h"

namespace tw {

Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, key.data(), key.size());
  g_hmac_update(hmac, message.data(), static_cast<gssize>(message.size()));
  Sha256Digest digest{};
  // In and out: the room available going in, the bytes written coming out, 32 for SHA-256.
  gsize length = digest.size();
  g_hmac_get_digest(hmac, digest.data(), &length);
  g_hmac_unref(hmac);
  return digest;
}

bool fillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, hence the loop. After a failure `out` can be partly
    // filled and must not be used.
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

// Needs exactly two digits per byte, in either case: "3a" gives 3 << 4 | 10 = 58. A bad digit can
// leave earlier bytes already written.
bool parseHex(const std::string& text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  // Gathers the differences without stopping early, so the time taken does not reveal where the
  // first mismatch lies.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace tw
