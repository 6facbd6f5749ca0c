#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// An IPv4 address with a prefix length: one address (prefix 32) or a whole network. Addresses
// are in network byte order, as ServerState holds them.
struct AddressRange {
  uint32_t address = 0;  // the network's first address once normalised
  int prefix = 32;       // 0..32

  bool contains(uint32_t candidate) const;
  bool single() const { return prefix == 32; }
  // "192.168.1.23" for one address, "10.0.0.0/8" for a range.
  std::string text() const;

  // Reads "A.B.C.D" or "A.B.C.D/N"; the host bits of a range are cleared. None when malformed.
  static std::optional<AddressRange> parse(std::string_view text);
  bool operator==(const AddressRange&) const = default;
};

// "A.B.C.D" of an address in network byte order.
std::string addressText(uint32_t address);

}  // namespace tw
