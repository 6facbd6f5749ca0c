/*
 * Derives a short typed code from the pairing key and computes one side of a
 * password-authenticated key exchange over it with GMP integers. makeHalf maps the code to a group
 * element and raises it to a secret exponent; sharedKey vets the peer's number, raises it to the
 * same exponent and hashes the result with the nonce and both halves. Between those two calls a
 * Half carries everything as hex text, so no GMP state outlives a function.
 */
#include "web/pairing_code.h"

#include <gmp.h>

#include <array>
#include <vector>

namespace tw::pairing_code {
namespace {

constexpr size_t kNumberBytes = 256;  // p has 2048 bits
constexpr size_t kExponentBytes = 32;
constexpr int kBaseBlocks = 9;  // 288 bytes of hash for a number of 256: nearly uniform mod p

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// An mpz_t that clears itself.
class Number {
 public:
  Number() { mpz_init(value_); }
  ~Number() { mpz_clear(value_); }
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  mpz_ptr get() { return value_; }

  void setBytes(std::span<const uint8_t> bytes) {
    mpz_import(value_, bytes.size(), 1, 1, 1, 0, bytes.data());
  }
  // False for anything but hex digits.
  bool setHex(const std::string& hex) {
    // The check comes first because mpz_set_str by itself would also accept upper-case digits and
    // white space.
    if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    return mpz_set_str(value_, hex.c_str(), 16) == 0;
  }
  // Big-endian, padded to kNumberBytes (the value is below p).
  std::array<uint8_t, kNumberBytes> bytes() {
    std::array<uint8_t, kNumberBytes> out{};
    // A value of 2040 bits takes 255 bytes and is written from out[1], leaving out[0] zero. A
    // value above 256 bytes would make the offset wrap, hence the bound on the value.
    size_t count = (mpz_sizeinbase(value_, 2) + 7) / 8;
    if (mpz_sgn(value_) == 0) count = 0;
    mpz_export(out.data() + (kNumberBytes - count), nullptr, 1, 1, 1, 0, value_);
    return out;
  }
  std::string hex() { return toHex(bytes()); }

 private:
  mpz_t value_;
};

void prime(Number& p) {
  mpz_set_str(p.get(), std::string(kPrimeHex).c_str(), 16);
}

void base(const std::string& code, Number& p, Number& g) {
  std::vector<uint8_t> hash;
  for (int i = 0; i < kBaseBlocks; ++i) {
    const Sha256Digest block = hmacSha256(bytesOf(code), bytesOf("base:" + std::to_string(i)));
    hash.insert(hash.end(), block.begin(), block.end());
  }
  g.setBytes(hash);
  mpz_mod(g.get(), g.get(), p.get());
  // Squaring puts g into the subgroup of prime order q, the one validHalf tests for.
  mpz_powm_ui(g.get(), g.get(), 2, p.get());
}

}  // namespace

std::string codeOf(const WebKey& key) {
  const Sha256Digest mac = hmacSha256(key, bytesOf("code"));
  // The first 40 bits, 5 at a time.
  uint64_t bits = 0;
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | mac[static_cast<size_t>(i)];
  std::string code(kLength, ' ');
  // The first character uses the top 5 bits (shift 35), the last one the lowest 5 (shift 0). A MAC
  // starting with byte 0x08 has 00001 on top, so the code starts with kAlphabet[1], '3'.
  for (size_t i = 0; i < kLength; ++i) code[i] = kAlphabet[(bits >> (5 * (kLength - 1 - i))) & 31];
  return code;
}

std::string shown(const std::string& code) {
  return code.substr(0, 4) + "-" + code.substr(4);
}

std::optional<Half> makeHalf(const std::string& code, std::span<const uint8_t> exponent) {
  std::array<uint8_t, kExponentBytes> random{};
  if (exponent.empty()) {
    if (!fillRandom(random)) return std::nullopt;
    // From here the span points into `random`, which is why that array is declared outside the
    // block.
    exponent = random;
  }
  Number p, g, x, shared;
  prime(p);
  base(code, p, g);
  x.setBytes(exponent);
  // Exponent 0 would give the number 1, which validHalf refuses, and mpz_powm_sec needs a positive
  // exponent. The secret keeps its original digits, so sharedKey has to repeat this replacement.
  if (mpz_sgn(x.get()) == 0) mpz_set_ui(x.get(), 1);
  mpz_powm_sec(shared.get(), g.get(), x.get(), p.get());
  Half half;
  half.secret = toHex(exponent);
  half.shared = shared.hex();
  return half;
}

bool validHalf(const std::string& hex) {
  Number p, y, q, check;
  if (hex.size() != 2 * kNumberBytes || !y.setHex(hex)) return false;
  prime(p);
  // 1 < y < p - 1, and y^q = 1 with q = (p - 1) / 2: y is in the subgroup of prime order q.
  mpz_sub_ui(q.get(), p.get(), 1);
  // At this point q still holds p - 1, the upper bound; the next step halves it.
  if (mpz_cmp_ui(y.get(), 1) <= 0 || mpz_cmp(y.get(), q.get()) >= 0) return false;
  mpz_fdiv_q_2exp(q.get(), q.get(), 1);
  mpz_powm(check.get(), y.get(), q.get(), p.get());
  return mpz_cmp_ui(check.get(), 1) == 0;
}

std::optional<Sha256Digest> sharedKey(const Half& ours, const std::string& theirs,
                                      const std::string& nonce, const std::string& pageHalf,
                                      const std::string& doorHalf) {
  if (!validHalf(theirs)) return std::nullopt;
  Number p, y, x, z;
  prime(p);
  y.setHex(theirs);
  if (!x.setHex(ours.secret)) return std::nullopt;
  if (mpz_sgn(x.get()) == 0) mpz_set_ui(x.get(), 1);
  mpz_powm_sec(z.get(), y.get(), x.get(), p.get());
  // The fixed width keeps leading zero bytes, so both sides hash the same 256 bytes.
  const auto secret = z.bytes();
  return hmacSha256(secret, bytesOf("code:" + nonce + ":" + pageHalf + ":" + doorHalf));
}

}  // namespace tw::pairing_code
