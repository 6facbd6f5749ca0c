#include "utf16.h"

namespace tw::client {

std::vector<uint8_t> toUtf16(const std::string& text) {
  std::vector<uint8_t> out;
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  // The smallest code point each sequence length may carry; anything shorter is overlong.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = length == 1 ? c : (c & (0x7F >> length));
    size_t taken = 1;
    while (length > 1 && taken < length && i + taken < text.size() &&
           (static_cast<uint8_t>(text[i + taken]) & 0xC0) == 0x80)
      cp = (cp << 6) | (static_cast<uint8_t>(text[i + taken++]) & 0x3F);
    bool valid = length != 0 && taken == length && cp >= kLeast[length] && cp <= 0x10FFFF &&
                 (cp < 0xD800 || cp > 0xDFFF);
    // An invalid sequence stands as one U+FFFD and decoding goes on at the byte that broke it.
    i += length == 0 ? 1 : taken;
    if (!valid) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace tw::client
