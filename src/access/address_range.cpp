#include "access/address_range.h"

#include <charconv>

#include "platform/sockets.h"

namespace tw {
namespace {

uint32_t maskOf(int prefix) {
  return prefix == 0 ? 0 : hostToNetwork32(~uint32_t{0} << (32 - prefix));
}

}  // namespace

bool AddressRange::contains(uint32_t candidate) const {
  uint32_t mask = maskOf(prefix);
  return (candidate & mask) == (address & mask);
}

std::string AddressRange::text() const {
  std::string out = addressText(address);
  if (prefix != 32) {
    // Appended piece by piece: GCC 12's -Wrestrict misreads the inlined `"/" + std::string`.
    out += '/';
    out += std::to_string(prefix);
  }
  return out;
}

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  AddressRange range;
  std::string_view host = text;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    std::string_view bits = text.substr(slash + 1);
    int prefix = -1;
    auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
        prefix > 32)
      return std::nullopt;
    range.prefix = prefix;
  }
  // Exactly four decimal parts, none above 255, and nothing else.
  std::optional<uint32_t> parsed = parseIpv4(std::string(host));
  if (!parsed) return std::nullopt;
  range.address = *parsed & maskOf(range.prefix);
  return range;
}

std::string addressText(uint32_t address) {
  return ipv4Text(address);
}

}  // namespace tw
