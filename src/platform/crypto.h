#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tw {

using Sha256Digest = std::array<uint8_t, 32>;

// HMAC-SHA256 of `message` under `key` (RFC 2104 with SHA-256).
Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// Fills `out` from the kernel's random source. False when it could not be read whole.
bool fillRandom(std::span<uint8_t> out);

// Lower-case hex of `bytes`; parseHex() the reverse, false on any other text or length.
std::string toHex(std::span<const uint8_t> bytes);
bool parseHex(const std::string& text, std::span<uint8_t> out);

// Equal contents, compared in a time that depends on the length only.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tw
