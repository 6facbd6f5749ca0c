#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "web/web_devices.h"

namespace tw::pairing_code {

// A short code that a person types instead of scanning the QR code: 8 characters of a 32-symbol
// alphabet without 0, 1, I and O (40 bits), shown as two groups of 4 ("K7QM-3TXA"). It is
// derived from the current pairing key (HMAC(key, "code")), so it is valid exactly as long as
// the key is, and a new key makes a new code.
//
// The code never crosses the network, nor anything from which it could be found offline: the
// page and the door run a password-authenticated key exchange over it (SPEKE in the 2048-bit
// MODP group of RFC 3526, whose prime p is safe):
//
//   base   g = (H(code) mod p)^2 mod p, H = HMAC(code, "base:0") | ... | HMAC(code, "base:8")
//   page   a: 256 random bits, sends A = g^a mod p
//   door   b: 256 random bits, answers B = g^b mod p
//   both   Z = B^a = A^b mod p
//          k = HMAC(Z as 256 bytes, "code:" + nonce + ":" + hex A + ":" + hex B)
//
// k then stands in for the pairing key: the page proves it with HMAC(k, "pair:" + nonce) and
// both derive the device key as HMAC(k, "device:" + nonce). Someone who records the exchange
// sees A, B and a MAC; testing a guess of the code against them means solving Diffie-Hellman,
// so each guess needs an exchange with the door itself, and the door counts them (kTries in all,
// see WebSignIn). Numbers travel as 512 lower-case hex digits.

inline constexpr size_t kLength = 8;
inline constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// The group's prime, as hex.
inline constexpr std::string_view kPrimeHex =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404"
    "ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406"
    "b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd"
    "24cf5f83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e46"
    "2e36ce3be39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf6955817183995497cea956ae515d226"
    "1898fa051015728e5a8aacaa68ffffffffffffffff";

// The code of a pairing key, as 8 characters of the alphabet.
std::string codeOf(const WebKey& key);
// As a person reads it: "ABCD-EFGH".
std::string shown(const std::string& code);

// This side's half of the exchange: a secret exponent and the base to its power.
struct Half {
  std::string secret;  // the exponent, hex
  std::string shared;  // the number sent, 512 hex digits
};
// Makes this side's half for `code` from `exponent` (random when empty); none when the random
// source failed.
std::optional<Half> makeHalf(const std::string& code, std::span<const uint8_t> exponent = {});
// Whether `hex` is a number the other side may send: 512 hex digits of an element of the
// group's large subgroup other than 1 (checked in full: an element outside it would leak a bit
// of our exponent).
bool validHalf(const std::string& hex);
// k from our half and theirs (`pageHalf` and `doorHalf` are A and B of the formula, one of them
// ours). None when theirs is not valid.
std::optional<Sha256Digest> sharedKey(const Half& ours, const std::string& theirs,
                                      const std::string& nonce, const std::string& pageHalf,
                                      const std::string& doorHalf);

}  // namespace tw::pairing_code
